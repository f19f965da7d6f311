#include "ProductSettings.h"

namespace ambrel {

namespace {
const QString Section = QStringLiteral("Lots");

double number(const IniFile& ini, const char* key, double fallback)
{
    bool ok = false;
    const double v = ini.readString(Section, QString::fromLatin1(key), QString()).toDouble(&ok);
    return ok ? v : fallback;
}
} // namespace

std::optional<Product> readProduct(const IniFile& ini)
{
    Product p;
    p.nominal = number(ini, "Nominal", 0);
    if (!(p.nominal >= SmallestNominal))
        return std::nullopt;
    p.name = ini.readString(Section, QStringLiteral("Product"), QStringLiteral("product"));
    p.byVolume = ini.readString(Section, QStringLiteral("Unit"), QStringLiteral("g")) == QStringLiteral("ml");
    p.density = number(ini, "Density", 1);
    if (!(p.density > 0))
        p.density = 1;
    p.pricePerKg = std::max(0.0, number(ini, "PricePerKg", 0));
    p.upperLimit = std::max(0.0, number(ini, "UpperLimit", 0));
    p.rule = ini.readString(Section, QStringLiteral("LotRule"), QStringLiteral("hour")) == QStringLiteral("count")
                 ? Product::LotRule::Count
                 : Product::LotRule::Hour;
    p.lotSize = std::clamp(int(number(ini, "LotSize", 10000)), 1, 10000);
    p.subgroup = int(number(ini, "Subgroup", 1)) == 5 ? 5 : 1;
    p.linkDownAlarmS = std::max(1, int(number(ini, "LinkDownAlarmS", 60)));
    p.noFillAlarmMin = std::max(1, int(number(ini, "NoFillAlarmMin", 10)));
    return p;
}

void writeProduct(IniFile& ini, const std::optional<Product>& product)
{
    auto put = [&ini](const char* key, const QString& value) { ini.writeString(Section, QString::fromLatin1(key), value); };
    if (!product) {
        put("Nominal", QStringLiteral("0"));
        return;
    }
    const Product& p = *product;
    put("Product", p.name);
    put("Nominal", QString::number(p.nominal));
    put("Unit", p.unit());
    put("Density", QString::number(p.density));
    put("PricePerKg", QString::number(p.pricePerKg));
    put("UpperLimit", QString::number(p.upperLimit));
    put("LotRule", p.rule == Product::LotRule::Count ? QStringLiteral("count") : QStringLiteral("hour"));
    put("LotSize", QString::number(p.lotSize));
    put("Subgroup", QString::number(p.subgroup));
    put("LinkDownAlarmS", QString::number(p.linkDownAlarmS));
    put("NoFillAlarmMin", QString::number(p.noFillAlarmMin));
}

} // namespace ambrel

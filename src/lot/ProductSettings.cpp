/*
 * Turns the [Lots] section of the settings into a Product and writes one back. Reading begins with
 * Nominal, which decides whether there is a product at all, and the numeric keys pass through one
 * range check that falls back to a default and reports what it refused. Writing uses the same key
 * names and text forms, so the two functions have to change together. Some keys are written only
 * under a condition, which keeps a file that never had them unchanged.
 */
#include "ProductSettings.h"

#include <QDateTime>
#include <cmath>

namespace ambrel {

namespace {
const QString Section = QStringLiteral("Lots");

// A key's number in [low, high], else the design value: a text that is no
// finite number, or one outside the range, is named with what is used
// instead, never taken for something else.
double number(const IniFile& ini, const char* key, double fallback, double low, double high,
              QStringList* problems, bool whole = false)
{
    // A missing key and an empty one look the same here: both give the fallback and no problem is
    // named.
    const QString text = ini.readString(Section, QString::fromLatin1(key), QString());
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const double v = text.toDouble(&ok);
    // Both ends of the range are allowed. With whole set, LotSize=2.5 fails the floor test, so
    // 10000 is used and the text is reported.
    if (ok && std::isfinite(v) && v >= low && v <= high && (!whole || v == std::floor(v)))
        return v;
    if (problems)
        problems->append(QStringLiteral("[%1] %2=%3: not a %4 from %5 to %6; %7 is used")
                             .arg(Section, QString::fromLatin1(key), text,
                                  whole ? QStringLiteral("whole number") : QStringLiteral("number"))
                             .arg(low)
                             .arg(high)
                             .arg(fallback));
    return fallback;
}
} // namespace

std::optional<Product> readProduct(const IniFile& ini, QStringList* problems)
{
    Product p;
    p.nominal = number(ini, "Nominal", 0, 0, 1e9, problems);
    // Nominal=3 passes the range check above, so it ends here without a problem being named, just
    // like a missing key or the 0 of a removed product. The other keys are then not read, and bad
    // values in them go unreported.
    if (!(p.nominal >= SmallestNominal))
        return std::nullopt;
    p.name = ini.readString(Section, QStringLiteral("Product"), QStringLiteral("product"));
    // Only the exact text "ml" selects volume; any other text counts as grams, with no problem
    // named.
    p.byVolume = ini.readString(Section, QStringLiteral("Unit"), QStringLiteral("g")) == QStringLiteral("ml");
    p.density = number(ini, "Density", 1, 0.001, 100, problems);
    p.pricePerKg = number(ini, "PricePerKg", 0, 0, 1e9, problems);
    if (const QString c = ini.readString(Section, QStringLiteral("Currency"), QString()); !c.isEmpty()) {
        if (isCurrencyCode(c))
            p.currency = c;
        else if (problems)
            problems->append(QStringLiteral("[%1] Currency=%2: not three capital letters (EUR, USD); none is "
                                            "named")
                                 .arg(Section, c));
    }
    p.upperLimit = number(ini, "UpperLimit", 0, 0, 1e9, problems);
    p.rule =
        ini.readString(Section, QStringLiteral("LotRule"), QStringLiteral("hour")) == QStringLiteral("count")
            ? Product::LotRule::Count
            : Product::LotRule::Hour;
    p.lotSize = int(number(ini, "LotSize", 10000, 1, 10000, problems, true));
    // Only 1 and 5 come out of this: a 3 lies in the range, so it is not reported, and becomes 1.
    p.subgroup = int(number(ini, "Subgroup", 1, 1, 5, problems, true)) == 5 ? 5 : 1;
    p.linkDownAlarmS = int(number(ini, "LinkDownAlarmS", 60, 1, 86400, problems, true));
    p.noFillAlarmMin = int(number(ini, "NoFillAlarmMin", 10, 1, 1440, problems, true));
    const QString rules = ini.readString(Section, QStringLiteral("RuleSet"), QString());
    // The null test on problems comes last because parseRuleSet also sets p.rules, and must run
    // when nobody collects problems.
    if (!rules.isEmpty() && !parseRuleSet(rules, p.rules) && problems)
        problems->append(QStringLiteral("[%1] RuleSet=%2: not rule1, western-electric or ewma; %3 is used")
                             .arg(Section, rules, ruleSetName(p.rules)));
    p.limits.sigma = number(ini, "LimitsSigma", 0, 0, 1e9, problems);
    p.limits.centre = number(ini, "LimitsCentre", 0, 0, 1e9, problems);
    p.limits.from = int(number(ini, "LimitsFrom", 0, 0, 1e9, problems, true));
    p.limits.learnedMs = QDateTime::fromString(
                             ini.readString(Section, QStringLiteral("LimitsLearned"), QString()), Qt::ISODate)
                             .toMSecsSinceEpoch();
    // A moment before 1970 counts as negative milliseconds; it becomes 0, so learnedMs is never
    // below zero.
    if (p.limits.learnedMs < 0)
        p.limits.learnedMs = 0;
    return p;
}

void writeProduct(IniFile& ini, const std::optional<Product>& product)
{
    auto put = [&ini](const char* key, const QString& value) {
        ini.writeString(Section, QString::fromLatin1(key), value);
    };
    if (!product) {
        // The other keys keep their old values in the file. They do no harm, since readProduct
        // returns at Nominal=0 before it looks at them.
        put("Nominal", QStringLiteral("0"));
        return;
    }
    const Product& p = *product;
    put("Product", p.name);
    put("Nominal", QString::number(p.nominal));
    put("Unit", p.unit());
    put("Density", QString::number(p.density));
    put("PricePerKg", QString::number(p.pricePerKg));
    // Written once named: a file without it stays as it was.
    if (!p.currency.isEmpty() || ini.hasKey(Section, QStringLiteral("Currency")))
        put("Currency", p.currency);
    put("UpperLimit", QString::number(p.upperLimit));
    put("LotRule", p.rule == Product::LotRule::Count ? QStringLiteral("count") : QStringLiteral("hour"));
    put("LotSize", QString::number(p.lotSize));
    put("Subgroup", QString::number(p.subgroup));
    put("LinkDownAlarmS", QString::number(p.linkDownAlarmS));
    put("NoFillAlarmMin", QString::number(p.noFillAlarmMin));
    // Written once chosen or learned: a file without them stays as it was.
    if (p.rules != RuleSet::WesternElectric || ini.hasKey(Section, QStringLiteral("RuleSet")))
        put("RuleSet", ruleSetName(p.rules));
    if (p.limits.known()) {
        // Twelve digits, as QString::number keeps six by default: a learned 0.123456789 would come
        // back as 0.123457.
        put("LimitsCentre", QString::number(p.limits.centre, 'g', 12));
        put("LimitsSigma", QString::number(p.limits.sigma, 'g', 12));
        put("LimitsFrom", QString::number(p.limits.from));
        // A plain local time in ISODate carries no offset, and would be read as another moment
        // after a change of time zone. Fixing the offset in force at that moment puts it into the
        // text. ISODate holds whole seconds, so the milliseconds are dropped.
        put("LimitsLearned",
            QDateTime::fromMSecsSinceEpoch(p.limits.learnedMs)
                .toOffsetFromUtc(QDateTime::fromMSecsSinceEpoch(p.limits.learnedMs).offsetFromUtc())
                .toString(Qt::ISODate));
    }
}

} // namespace ambrel

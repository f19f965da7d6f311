#include "SimModel.h"
#include "TestFiles.h"
#include "cli/CommandLine.h"
#include "log/CsvWriter.h"
#include "log/LogRows.h"
#include "lot/ControlChart.h"
#include "lot/LotBook.h"
#include "lot/LotReport.h"
#include "lot/Prepackage.h"
#include "lot/ProductSettings.h"
#include "lot/ReferenceTest.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <ctime>
#include <random>

using namespace ambrel;

namespace {

// A package of the lot: an auto fill that reached its limit and settled at `grams`.
FillRecord package(qint64 grams, qint64 startMs, qint32 target = 1000)
{
    FillRecord r;
    r.container = startMs / 1000;
    r.startMs = startMs;
    r.endMs = startMs + 3000;
    r.target = target;
    r.netAtStop = r.settledNet = grams;
    return r;
}

Product product(double nominal, int lotSize = 10000)
{
    Product p;
    p.name = QStringLiteral("test");
    p.nominal = nominal;
    p.rule = Product::LotRule::Count;
    p.lotSize = lotSize;
    return p;
}

// One lot of the given weights, closed at its end.
LotVerdict lotOf(double nominal, const std::vector<qint64>& grams)
{
    LotBook book(product(nominal));
    qint64 t = 1765866506000;
    for (qint64 g : grams)
        book.add(package(g, t += 4000));
    return book.finish().front();
}

} // namespace

// The average quantity system: the tolerable negative errors, the three
// rules on lots that sit exactly on their limits, the reference test, lots
// and their closing, control-chart rules, and the command line with its PDFs.
class TestLot : public QObject {
    Q_OBJECT

private slots:
    // The rules decided in whole numbers: a package or a mean exactly at a
    // limit is at it ("not less than"), whatever order the packages came
    // in; in millilitres through densities that no binary fraction holds.
    // Only an aborted fill after a closed lot, then the end of the data: no
    // lot of no packages is made, which would fail and hold a good shipment.
    // A product's name in the lots CSV: one cell whatever it holds, and never
    // a formula in a spreadsheet.
    void productNameIsOneSafeCell_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("cell");
        QTest::newRow("plain") << "Rapeseed oil"
                               << "Rapeseed oil";
        QTest::newRow("a comma") << "Oil, cold pressed"
                                 << "\"Oil, cold pressed\"";
        QTest::newRow("quotes") << "\"Extra\" oil"
                                << "\"\"\"Extra\"\" oil\"";
        QTest::newRow("a line end") << "Oil\r\nbatch 2"
                                    << "\"Oil\r\nbatch 2\"";
        QTest::newRow("a formula") << "=1+2"
                                   << "'=1+2";
        QTest::newRow("a link") << "=HYPERLINK(\"http://x\",\"y\")"
                                << "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\"";
        QTest::newRow("plus, minus, at, tab") << "+1"
                                              << "'+1";
        QTest::newRow("at") << "@SUM(A1)"
                            << "'@SUM(A1)";
        QTest::newRow("tab") << "\tx"
                             << "'\tx";
    }
    void productNameIsOneSafeCell()
    {
        QFETCH(QString, name);
        QFETCH(QString, cell);
        QCOMPARE(csvTextCell(name), cell);
        LotVerdict v;
        v.product = name;
        v.unit = "g";
        const QByteArray line = lotCsvLine("F1", v);
        QVERIFY2(QString::fromUtf8(line).contains(",F1," + cell + ",g,"), line.constData());
        // Read back by a CSV reader: the name as written, guard and all.
        QString expected = cell;
        if (expected.startsWith(u'"'))
            expected = expected.mid(1).chopped(1).replace("\"\"", "\"");
        QCOMPARE(testfiles::csvRecords(lotCsvHeader() + line).value(0).value("PRODUCT"), expected);
    }

    void noLotWithoutPackages()
    {
        LotBook book(product(1000, 2));
        qint64 t = 1765866506000;
        std::vector<LotVerdict> closed;
        for (qint64 g : {1002, 1004})
            for (LotVerdict& v : book.add(package(g, t += 4000)))
                closed.push_back(v);
        QCOMPARE(closed.size(), size_t(1));
        FillRecord aborted = package(300, t += 4000);
        aborted.outcome = FillOutcome::Aborted;
        QVERIFY(book.add(aborted).empty());
        QVERIFY(book.finish().empty());
        QVERIFY(book.newLot().empty());
    }

    void verdictsAtTheLimitsAreExact_data()
    {
        QTest::addColumn<double>("nominal");
        QTest::addColumn<double>("density"); // 0: in grams
        QTest::addColumn<QList<qint64>>("grams");
        QTest::addColumn<bool>("meanRule");
        QTest::addColumn<int>("belowT1");
        QTest::addColumn<int>("belowT2");
        // 40 packages spread about Qn, summing to exactly 40 Qn.
        auto spread = [](qint64 centre, qint64 step) {
            QList<qint64> g;
            for (qint64 k = 0; k < 20; ++k)
                g << centre - (k % 7 + 1) * step << centre + (k % 7 + 1) * step;
            return g;
        };
        QList<qint64> short1 = spread(1000, 1);
        short1[7] -= 1;
        QTest::newRow("g: 40 packages summing to 40 Qn")
            << 1000.0 << 0.0 << spread(1000, 1) << true << 0 << 0;
        QTest::newRow("g: one gram short of it") << 1000.0 << 0.0 << short1 << false << 0 << 0;
        QTest::newRow("g: at T1 and T2 exactly")
            << 1000.0 << 0.0 << QList<qint64>{985, 970, 1045} << true << 1 << 0;
        QTest::newRow("g: a gram below each")
            << 1000.0 << 0.0 << QList<qint64>{984, 969, 1047} << true << 2 << 1;
        QTest::newRow("g: Qn with a tenth, 40 x 333.3 has no whole gram")
            << 333.3 << 0.0 << QList<qint64>(40, 333) << false << 0 << 0;
        QTest::newRow("ml at 1.1: 1067 g is 970 ml, T2 exactly")
            << 1000.0 << 1.1 << QList<qint64>{1067, 1133} << true << 1 << 0;
        QTest::newRow("ml at 1.1: 2167 g is 1970 ml, T1 of 2000 ml exactly")
            << 2000.0 << 1.1 << QList<qint64>{2167, 2233} << true << 0 << 0;
        QTest::newRow("ml at 1.1: 40 x 1100 g is the mean")
            << 1000.0 << 1.1 << QList<qint64>(40, 1100) << true << 0 << 0;
        QTest::newRow("ml at 0.92: 40 packages summing to 40 x 920 g")
            << 1000.0 << 0.92 << spread(920, 1) << true << 0 << 0;
        QList<qint64> short2 = spread(920, 1);
        short2[0] -= 1;
        QTest::newRow("ml at 0.92: one gram short of it") << 1000.0 << 0.92 << short2 << false << 0 << 0;
        QTest::newRow("ml at 1.03: 1030 g is 1000 ml")
            << 1000.0 << 1.03 << QList<qint64>(40, 1030) << true << 0 << 0;
    }
    void verdictsAtTheLimitsAreExact()
    {
        QFETCH(double, nominal);
        QFETCH(double, density);
        QFETCH(QList<qint64>, grams);
        QFETCH(bool, meanRule);
        QFETCH(int, belowT1);
        QFETCH(int, belowT2);
        Product p = product(nominal);
        p.byVolume = density > 0;
        p.density = density > 0 ? density : 1;
        QuantityLimits limits;
        QVERIFY(quantityLimits(nominal, limits));
        std::mt19937 shuffler(7);
        for (int order = 0; order < 50; ++order) {
            std::shuffle(grams.begin(), grams.end(), shuffler);
            LotAccumulator lot(p, limits, 1000);
            qint64 t = 1765866506000;
            for (qint64 g : grams)
                lot.add(package(g, t += 4000));
            const LotVerdict v = lot.verdict(QStringLiteral("count"));
            QCOMPARE(v.meanRule, meanRule);
            QCOMPARE(v.belowT1, belowT1);
            QCOMPARE(v.belowT2, belowT2);
        }
    }

    void tolerableNegativeError_data()
    {
        QTest::addColumn<double>("nominal");
        QTest::addColumn<double>("tne");
        QTest::newRow("4.9: not covered") << 4.9 << -1.0;
        QTest::newRow("5: 9 %, up to 0.5") << 5.0 << 0.5;
        QTest::newRow("20: 9 %") << 20.0 << 1.8;
        QTest::newRow("50: 9 % = 4.5") << 50.0 << 4.5;
        QTest::newRow("50.1") << 50.1 << 4.5;
        QTest::newRow("100") << 100.0 << 4.5;
        QTest::newRow("100.1: 4.5 %, up") << 100.1 << 4.6;
        QTest::newRow("200") << 200.0 << 9.0;
        QTest::newRow("250") << 250.0 << 9.0;
        QTest::newRow("300") << 300.0 << 9.0;
        QTest::newRow("330: 3 %") << 330.0 << 9.9;
        QTest::newRow("500") << 500.0 << 15.0;
        QTest::newRow("750") << 750.0 << 15.0;
        QTest::newRow("1000") << 1000.0 << 15.0;
        QTest::newRow("1000.5: 1.5 %, up") << 1000.5 << 15.1;
        QTest::newRow("10000") << 10000.0 << 150.0;
        QTest::newRow("12000") << 12000.0 << 150.0;
        QTest::newRow("15000") << 15000.0 << 150.0;
        QTest::newRow("15001: 1 %, up") << 15001.0 << 150.1;
        QTest::newRow("25000") << 25000.0 << 250.0;
    }
    void tolerableNegativeError()
    {
        QFETCH(double, nominal);
        QFETCH(double, tne);
        QCOMPARE(ambrel::tolerableNegativeError(nominal), tne);
        QuantityLimits l;
        QCOMPARE(quantityLimits(nominal, l), tne >= 0);
        if (tne >= 0) {
            QCOMPARE(l.t1, nominal - tne);
            QCOMPARE(l.t2, nominal - 2 * tne);
            // On the scale, in grams: ml by the density.
            Product oil;
            oil.nominal = nominal;
            oil.byVolume = true;
            oil.density = 0.5;
            QCOMPARE(oil.limitsInGrams().t2, (nominal - 2 * tne) * 0.5);
            oil.byVolume = false;
            QCOMPARE(oil.limitsInGrams().t1, nominal - tne);
        }
    }

    // Qn 500 g: TNE 15, T1 485, T2 470.
    void rulesOnTheirLimits_data()
    {
        QTest::addColumn<std::vector<qint64>>("grams");
        QTest::addColumn<bool>("meanRule");
        QTest::addColumn<bool>("t1Rule");
        QTest::addColumn<bool>("t2Rule");
        std::vector<qint64> exactMean(40, 500);
        QTest::newRow("mean exactly Qn") << exactMean << true << true << true;
        std::vector<qint64> belowMean = exactMean;
        belowMean[0] = 499;
        QTest::newRow("mean a gram in 40 below Qn") << belowMean << false << true << true;
        // 1 of 40 below T1 is 2.5 % exactly; the others make up the mean.
        std::vector<qint64> share(40, 501);
        share[0] = 484;
        QTest::newRow("2.5 % below T1 exactly") << share << true << true << true;
        std::vector<qint64> over = share;
        over[1] = 484;
        for (size_t i = 2; i < over.size(); ++i)
            over[i] = 502;
        QTest::newRow("5 % below T1") << over << true << false << true;
        std::vector<qint64> atT2(40, 501);
        atT2[0] = 470;
        atT2[1] = 520;
        QTest::newRow("one package at T2 exactly") << atT2 << true << true << true;
        std::vector<qint64> belowT2 = atT2;
        belowT2[0] = 469;
        QTest::newRow("one package a gram below T2") << belowT2 << true << true << false;
    }
    void rulesOnTheirLimits()
    {
        QFETCH(std::vector<qint64>, grams);
        QFETCH(bool, meanRule);
        QFETCH(bool, t1Rule);
        QFETCH(bool, t2Rule);
        const LotVerdict v = lotOf(500, grams);
        QCOMPARE(v.packages, qint64(grams.size()));
        QCOMPARE(v.meanRule, meanRule);
        QCOMPARE(v.t1Rule, t1Rule);
        QCOMPARE(v.t2Rule, t2Rule);
        QCOMPARE(v.pass, meanRule && t1Rule && t2Rule);
        QCOMPARE(lotVerdictText(v).startsWith("PASS"), v.pass);
    }

    void studentQuantiles_data()
    {
        QTest::addColumn<double>("degrees");
        QTest::addColumn<double>("t");
        // Published two-sided 99 % values.
        QTest::newRow("1") << 1.0 << 63.657;
        QTest::newRow("9") << 9.0 << 3.250;
        QTest::newRow("29") << 29.0 << 2.756;
        QTest::newRow("79") << 79.0 << 2.640;
        QTest::newRow("10^5") << 100000.0 << 2.576;
    }
    void studentQuantiles()
    {
        QFETCH(double, degrees);
        QFETCH(double, t);
        QVERIFY2(std::abs(studentQuantile(0.995, degrees) - t) < 0.0006,
                 qPrintable(QString::number(studentQuantile(0.995, degrees), 'f', 4)));
    }

    // The inspector's plan by lot size, as the reference test sets it out.
    void referencePlans_data()
    {
        QTest::addColumn<qint64>("lotSize");
        QTest::addColumn<QList<int>>(
            "plan"); // first, second, accept1, reject1, accept2, reject2, mean sample
        QTest::addColumn<double>("k");
        QTest::newRow("99: checked in full") << qint64(99) << QList<int>{0, 0, 0, 0, 0, 0, 0} << 0.0;
        QTest::newRow("100") << qint64(100) << QList<int>{30, 30, 1, 3, 4, 5, 30} << 0.503;
        QTest::newRow("500") << qint64(500) << QList<int>{30, 30, 1, 3, 4, 5, 30} << 0.503;
        QTest::newRow("501") << qint64(501) << QList<int>{50, 50, 2, 5, 6, 7, 50} << 0.379;
        QTest::newRow("3200") << qint64(3200) << QList<int>{50, 50, 2, 5, 6, 7, 50} << 0.379;
        QTest::newRow("3201") << qint64(3201) << QList<int>{80, 80, 3, 7, 8, 9, 50} << 0.379;
    }
    void referencePlans()
    {
        QFETCH(qint64, lotSize);
        QFETCH(QList<int>, plan);
        QFETCH(double, k);
        const ReferencePlan p = referencePlan(lotSize);
        QCOMPARE(p.sampled, lotSize >= 100);
        QCOMPARE((QList<int>{p.first, p.second, p.accept1, p.reject1, p.accept2, p.reject2, p.meanSample}),
                 plan);
        QCOMPARE(p.k, k);
        if (p.sampled) // k is t(0.995, n - 1) / sqrt(n), to the table's three places
            QVERIFY(std::abs(studentQuantile(0.995, p.meanSample - 1) / std::sqrt(double(p.meanSample)) - k) <
                    0.0006);
    }

    // The chance the plan for packages below T1 rejects a lot, exact from
    // its counts: against a sum of hypergeometric terms made here by
    // products (not the code's logarithms), over lot sizes and counts.
    void planRejectChanceIsExact_data()
    {
        QTest::addColumn<qint64>("lotSize");
        QTest::addColumn<qint64>("below");
        for (const qint64 n : {100, 240, 501, 3201})
            for (const qint64 d : {0, 1, 3, 6, 12, 40})
                QTest::addRow("%lld packages, %lld below T1", static_cast<long long>(n),
                              static_cast<long long>(d))
                    << n << d;
    }
    void planRejectChanceIsExact()
    {
        QFETCH(qint64, lotSize);
        QFETCH(qint64, below);
        const ReferencePlan p = referencePlan(lotSize);
        // P(x defective in a sample of n out of N holding D), by products.
        auto pmf = [](qint64 N, qint64 D, qint64 n, qint64 x) {
            if (x < 0 || x > D || x > n || n - x > N - D)
                return 0.0L;
            long double v = 1;
            // C(D,x) C(N-D,n-x) / C(N,n) as a product of ratios
            for (qint64 i = 0; i < x; ++i)
                v *= (long double)(D - i) / (long double)(x - i);
            for (qint64 i = 0; i < n - x; ++i)
                v *= (long double)(N - D - i) / (long double)(n - x - i);
            for (qint64 i = 0; i < n; ++i)
                v *= (long double)(n - i) / (long double)(N - i);
            return v;
        };
        long double expected = 0;
        for (qint64 x1 = 0; x1 <= p.first; ++x1) {
            const long double p1 = pmf(lotSize, below, p.first, x1);
            if (x1 >= p.reject1)
                expected += p1;
            else if (x1 > p.accept1)
                for (qint64 x2 = 0; x2 <= p.second; ++x2)
                    if (x1 + x2 >= p.reject2)
                        expected += p1 * pmf(lotSize - p.first, below - x1, p.second, x2);
        }
        const double got = planRejectChance(p, lotSize, below);
        QVERIFY2(std::abs(got - double(expected)) < 1e-9,
                 qPrintable(
                     QStringLiteral("%1 against %2").arg(got, 0, 'g', 12).arg(double(expected), 0, 'g', 12)));
        if (below == 0)
            QCOMPARE(got, 0.0);
    }

    // The mean's criterion with the lot's own spread, the chance an
    // inspector's samples reject the lot (made the same each time), the
    // give-away per hour over n cycles, and Cpk apart from Ppk.
    void referenceTestAndGiveAway()
    {
        // 120 packages of 1000 g nominal, 4 s apart (start to start): mean 1006.
        std::vector<qint64> grams;
        for (int i = 0; i < 120; ++i)
            grams.push_back(i % 2 ? 1009 : 1003);
        const LotVerdict v = lotOf(1000, grams);
        QCOMPARE(v.mean, 1006.0);
        const double sd = std::sqrt(120.0 * 9 / 119);
        QVERIFY(std::abs(v.sd - sd) < 1e-9);
        QVERIFY(v.reference.sampled);
        QVERIFY(std::abs(v.referenceCriterion - (1000 - 0.503 * sd)) < 1e-9);
        QVERIFY(v.referencePass);
        QVERIFY(v.rejectChance.known);
        QCOMPARE(v.rejectChance.belowT1, 0.0);
        QCOMPARE(v.rejectChance.either, 0.0); // far above Qn, nothing below T1
        QCOMPARE(v.giveAway, 6.0);
        QVERIFY(std::abs(v.giveAwayKg - 0.72) < 1e-12);
        // 120 cycles of 4 s.
        QVERIFY(std::abs(v.giveAwayKgPerHour - 0.72 / (480.0 / 3600)) < 1e-9);
        // Alternating 1003/1009: the spread within (moving ranges of 6) is
        // larger than the overall one here, so Cpk < Ppk.
        QVERIFY(v.capabilityShown);
        QVERIFY(std::abs(v.sigmaWithin - 6 / 1.128) < 1e-9);
        QVERIFY(std::abs(v.cpk - (1006 - 985) / (3 * 6 / 1.128)) < 1e-9);
        QVERIFY(std::abs(v.ppk - (1006 - 985) / (3 * sd)) < 1e-9);

        // A lot that sits low: 150 packages, 9 of them below T1 (984 g), the
        // rest at 1001 g. The plan's chance is the exact one; the mean's is
        // estimated; either is at least the larger of the two, and the same
        // lot gives the same figures again.
        std::vector<qint64> low;
        for (int i = 0; i < 150; ++i)
            low.push_back(i % 16 == 5 && i < 150 - 6 ? 984 : 1001);
        const LotVerdict l = lotOf(1000, low);
        QCOMPARE(l.belowT1, qint64(9));
        QCOMPARE(l.rejectChance.belowT1, planRejectChance(l.reference, 150, 9));
        QVERIFY(l.rejectChance.belowT1 > 0.05 && l.rejectChance.belowT1 < 0.95);
        QVERIFY(l.rejectChance.either + 0.01 >= std::max(l.rejectChance.belowT1, l.rejectChance.mean));
        const LotVerdict again = lotOf(1000, low);
        QCOMPARE(again.rejectChance.either, l.rejectChance.either);
        // Under 100 packages: checked in full, no sample, no chance made up.
        const LotVerdict small = lotOf(1000, std::vector<qint64>(40, 1004));
        QVERIFY(!small.reference.sampled && !small.rejectChance.known);
    }

    // A package below T2 in an inspector's sample rejects the lot: a lot of
    // 120 with one at 960 g (T2 970 g) fails, and its chance of rejection is
    // that of the first sample of 30 holding it, 30 in 120; one at 980 g
    // (below T1 only) adds nothing of the kind. lots.csv and the report name
    // the rules and the plan.
    void aPackageBelowT2RejectsInASample_data()
    {
        QTest::addColumn<qint64>("odd");
        QTest::addColumn<double>("t2Chance");
        QTest::newRow("one below T2") << qint64(960) << 0.25;
        QTest::newRow("one below T1 only") << qint64(980) << 0.0;
    }
    void aPackageBelowT2RejectsInASample()
    {
        QFETCH(qint64, odd);
        QFETCH(double, t2Chance);
        std::vector<qint64> grams(120, 1010);
        grams[57] = odd;
        const LotVerdict v = lotOf(1000, grams);
        QCOMPARE(v.pass, odd >= 970);
        QVERIFY(v.rejectChance.known);
        // 20000 samples: a standard error of 0.3 %.
        QVERIFY2(std::abs(v.rejectChance.belowT2 - t2Chance) < 0.015,
                 qPrintable(QString::number(v.rejectChance.belowT2)));
        QVERIFY(v.rejectChance.either + 1e-12 >= v.rejectChance.belowT2);
        QVERIFY(v.rejectChance.either + 1e-12 >= v.rejectChance.belowT1);
        const QString line = QString::fromUtf8(lotCsvLine("F1", v));
        const QStringList header = QString::fromUtf8(lotCsvHeader()).trimmed().split(',');
        QVERIFY(header.contains("REJECT CHANCE T2 %") && header.contains("SAMPLING PLAN"));
        QCOMPARE(line.trimmed().count(','),
                 header.size() - 1); // the names hold no comma: a plain split holds
        QVERIFY2(line.contains("76/211/EEC average quantity") && line.contains("none below T2; mean of 30"),
                 qPrintable(line));
        bool named = false;
        for (const auto& [name, value] : lotFigures(v, "F1"))
            named |= name == "Sampling plan" &&
                     value.startsWith("76/211/EEC annex II reference test: below T1 30+30");
        QVERIFY(named);
    }

    // When the clocks go back, 02:xx comes twice: each local hour with its
    // offset is a lot of its own, not one lot of 90 minutes or more.
    void theAutumnHourIsTwoLots()
    {
        const auto berlin = testfiles::inTimeZone("Europe/Berlin");
        Product hourly = product(1000);
        hourly.rule = Product::LotRule::Hour;
        LotBook book(hourly);
        std::vector<LotVerdict> lots;
        // 2025-10-26, 00:05 to 01:55 UTC every ten minutes: 02:05 to 02:55 CEST, then 02:05 to 02:55 CET.
        const qint64 start = QDateTime(QDate(2025, 10, 26), QTime(0, 5), Qt::UTC).toMSecsSinceEpoch();
        for (int i = 0; i < 12; ++i)
            for (LotVerdict& v : book.add(package(1002, start + i * 600000)))
                lots.push_back(v);
        for (LotVerdict& v : book.finish())
            lots.push_back(v);
        QCOMPARE(lots.size(), size_t(2));
        QCOMPARE(lots[0].packages, qint64(6));
        QCOMPARE(lots[1].packages, qint64(6));
        QCOMPARE(lots[0].closedBy, QString("hour"));
    }

    // A lot names the containers it never saw: numbers skipped between its fills.
    void containersNeverSeenAreNamed()
    {
        LotBook book(product(1000));
        qint64 t = 1765866506000;
        for (const qint64 c : {101, 102, 103, 141, 142, 144}) {
            FillRecord r = package(1002, t += 4000);
            r.container = c;
            book.add(r);
        }
        const LotVerdict v = book.finish().front();
        QCOMPARE(v.containersNotSeen, qint64(38));
        QCOMPARE(v.containerGaps, QString("104-140, 143"));
        QVERIFY(lotFigures(v, "F1").size() > 0);
        bool named = false;
        for (const auto& [name, value] : lotFigures(v, "F1"))
            named = named || (name.contains("never saw") && value.contains("38 (numbers 104-140, 143)"));
        QVERIFY(named);
    }

    void lotsCloseByRule()
    {
        // By count, with fills that did not reach the limit listed, not counted.
        LotBook counted(product(1000, 3));
        qint64 t = 1765866506000;
        std::vector<LotVerdict> closed;
        for (int i = 0; i < 7; ++i) {
            FillRecord r = package(1005, t += 4000);
            if (i == 1)
                r.outcome = FillOutcome::Aborted;
            for (const LotVerdict& v : counted.add(r))
                closed.push_back(v);
        }
        QCOMPARE(closed.size(), size_t(2));
        QCOMPARE(closed[0].packages, qint64(3));
        QCOMPARE(closed[0].others, qint64(1));
        QCOMPARE(closed[0].closedBy, QString("count"));
        // A new target closes the lot under way; the operator's new lot, and the end, too.
        QVERIFY(counted.add(package(1005, t += 4000)).empty());
        closed = counted.add(package(505, t += 4000, 500));
        QCOMPARE(closed.size(), size_t(1));
        QCOMPARE(closed[0].closedBy, QString("target change"));
        QCOMPARE(counted.newLot().front().closedBy, QString("operator"));
        QVERIFY(counted.finish().empty());

        // By the hour: at the end of each clock hour.
        Product hourly = product(1000);
        hourly.rule = Product::LotRule::Hour;
        LotBook byHour(hourly);
        const qint64 hour = 1765864800000; // a whole hour in UTC and in whole-hour zones
        QVERIFY(byHour.add(package(1005, hour + 3599000 - 3600000 * 0 - 10000)).empty());
        closed = byHour.add(package(1005, hour + 3600000 + 1000));
        QCOMPARE(closed.size(), size_t(1));
        QCOMPARE(closed[0].closedBy, QString("hour"));
    }

    void controlChartRules_data()
    {
        QTest::addColumn<std::vector<double>>("after"); // points after a baseline alternating 99/101
        QTest::addColumn<int>("rule");
        QTest::addColumn<int>("at"); // index into `after` where the rule first breaks; -1 never
        QTest::newRow("in control") << std::vector<double>{100, 101, 99, 100, 100.5, 99.5, 100, 101} << 0
                                    << -1;
        QTest::newRow("one beyond 3 sigma") << std::vector<double>{100, 107.5} << int(RuleBeyond3Sigma) << 1;
        QTest::newRow("two of three beyond 2 sigma")
            << std::vector<double>{100, 105.5, 100, 105.5} << int(Rule2Of3Beyond2) << 3;
        QTest::newRow("four of five beyond 1 sigma")
            << std::vector<double>{103, 103, 100, 103, 103} << int(Rule4Of5Beyond1) << 4;
        QTest::newRow("eight on one side")
            << std::vector<double>{100.3, 100.3, 100.3, 100.3, 100.3, 100.3, 100.3, 100.3}
            << int(Rule8OnOneSide) << 7;
    }
    void controlChartRules()
    {
        QFETCH(std::vector<double>, after);
        QFETCH(int, rule);
        QFETCH(int, at);
        // Limits learned from a baseline of 99, 101, ...: moving range 2,
        // sigma 2 / 1.128 = 1.773, centre 100.
        std::vector<double> baseline;
        for (int i = 0; i < BaselinePackages; ++i)
            baseline.push_back(i % 2 ? 101 : 99);
        ControlLimits limits;
        QVERIFY(learnLimits(baseline, 1, 1, limits));
        QVERIFY(!learnLimits(std::vector<double>(baseline.begin(), baseline.end() - 1), 1, 1, limits) ||
                limits.from == BaselinePackages);
        ControlChart chart(1, RuleSet::WesternElectric, limits);
        QVERIFY(chart.known());
        QCOMPARE(chart.centre(), 100.0);
        int first = -1;
        for (int i = 0; i < int(after.size()); ++i)
            if ((chart.add(after[size_t(i)]) & rule) && first < 0)
                first = i;
        if (rule == 0)
            QVERIFY(!chart.brokenRecently(100));
        else
            QCOMPARE(first, at);
    }

    // The rule sets: rule 1 alone misses what only the Western Electric
    // patterns show; the EWMA flags a lasting shift of one sigma that rule 1
    // does not see without noise to push a point past 3 sigma.
    void ruleSets_data()
    {
        QTest::addColumn<int>("rules");
        QTest::addColumn<double>("shift"); // in sigmas, from the first point on
        QTest::addColumn<int>("bit");
        QTest::addColumn<int>("within"); // flagged within this many points (-1: not within 40)
        QTest::newRow("rule 1: 1.5 sigma, no pattern rules")
            << int(RuleSet::Rule1) << 1.5 << int(Rule4Of5Beyond1) << -1;
        QTest::newRow("western electric: 1.5 sigma, four of five")
            << int(RuleSet::WesternElectric) << 1.5 << int(Rule4Of5Beyond1) << 5;
        QTest::newRow("ewma: one sigma") << int(RuleSet::Ewma) << 1.0 << int(RuleEwma) << 20;
        QTest::newRow("rule 1: one sigma, not seen")
            << int(RuleSet::Rule1) << 1.0 << int(RuleBeyond3Sigma) << -1;
    }
    void ruleSets()
    {
        QFETCH(int, rules);
        QFETCH(double, shift);
        QFETCH(int, bit);
        QFETCH(int, within);
        ControlLimits limits{100, 2, 1, 100};
        ControlChart chart(1, RuleSet(rules), limits);
        int first = -1;
        for (int i = 0; i < 40 && first < 0; ++i)
            if (chart.add(100 + shift * 2 + (i % 2 ? 0.2 : -0.2)) & bit)
                first = i;
        if (within < 0)
            QCOMPARE(first, -1);
        else
            QVERIFY2(first >= 0 && first < within, qPrintable(QString::number(first)));
        QVERIFY(!ruleSetText(RuleSet(rules)).isEmpty());
        RuleSet parsed = RuleSet::Rule1;
        QVERIFY(parseRuleSet(ruleSetName(RuleSet(rules)), parsed) && parsed == RuleSet(rules));
    }

    // On a steady simulated line, against limits learned from its first
    // 100 packages, each rule set raises alarms (a broken point with none in
    // the eight before) no more often than its run length promises.
    void steadyLineAlarmsAsTheRunLengthPromises_data()
    {
        QTest::addColumn<int>("rules");
        QTest::addColumn<double>("promisedPer1000");
        QTest::newRow("rule 1: one in 370") << int(RuleSet::Rule1) << 1000.0 / 370;
        QTest::newRow("western electric: one in 92") << int(RuleSet::WesternElectric) << 1000.0 / 92;
        QTest::newRow("ewma: one in 400") << int(RuleSet::Ewma) << 1000.0 / 400;
    }
    void steadyLineAlarmsAsTheRunLengthPromises()
    {
        QFETCH(int, rules);
        QFETCH(double, promisedPer1000);
        sim::SimModel model(0, 7);
        model.state().weightLimit = 1000;
        model.setListened(true);
        model.runCycle(20100, 0.0);
        std::vector<double> fills;
        while (fills.size() < 20100) {
            model.advance(10);
            for (const auto& t : model.takeTruths())
                fills.push_back(double(t.settled));
        }
        ControlLimits limits;
        QVERIFY(learnLimits(std::vector<double>(fills.begin(), fills.begin() + 100), 1, 0, limits));
        ControlChart chart(1, RuleSet(rules), limits);
        int alarms = 0, quiet = 1000;
        for (size_t i = 100; i < fills.size(); ++i) {
            const bool broken = chart.add(fills[i]) != 0;
            alarms += broken && quiet >= 8;
            quiet = broken ? 0 : quiet + 1;
        }
        QVERIFY2(alarms * 1000.0 / 20000 <= promisedPer1000, qPrintable(QString::number(alarms)));
    }

    void xBarAndRChart()
    {
        // Subgroups of 5: each point a subgroup's mean; sigma of a mean from the mean range.
        ControlChart chart(5);
        const double group[] = {99, 101, 100, 100, 100}; // mean 100, range 2
        for (int g = 0; g < ControlChart::BaselineGroups; ++g)
            for (double x : group)
                QCOMPARE(chart.add(x), quint8(0));
        QVERIFY(chart.known());
        QCOMPARE(chart.points().size(), size_t(ControlChart::BaselineGroups));
        QCOMPARE(chart.centre(), 100.0);
        QVERIFY(std::abs(chart.sigma() - 2 / (2.326 * std::sqrt(5.0))) < 1e-12);
        // A subgroup 1.5 g up is 3.9 sigma of a mean away: rule 1, on the fifth package.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(chart.add(101.5), quint8(0));
        QCOMPARE(chart.add(101.5) & RuleBeyond3Sigma, int(RuleBeyond3Sigma));
        // The same shift on an individuals chart of the same packages is inside its limits.
        ControlChart single;
        for (int g = 0; g < 4; ++g)
            for (double x : group)
                single.add(x);
        QCOMPARE(single.add(101.5) & RuleBeyond3Sigma, 0);
    }

    void alarmsOfALotGoingWrong()
    {
        // Limits learned once, from the run's first 100 packages of a steady
        // line, and kept for every lot after (lots of 50 here).
        Product p = product(500, 50);
        p.learnFrom = 100;
        LotBook book(p);
        qint64 t = 1765866506000;
        for (int i = 0; i < 100; ++i)
            book.add(package(i % 2 ? 507 : 505, t += 4000));
        QVERIFY(book.packageAlarms().empty());
        const std::optional<ControlLimits> learned = book.takeLearned();
        QVERIFY(learned && learned->from == 100);
        QCOMPARE(learned->centre, 506.0);
        QVERIFY(std::abs(learned->sigma - 2 / 1.128) < 1e-12);
        QVERIFY(!book.takeLearned()); // once
        // The overshoot drifts down: the chart sees it before the mean fails.
        std::vector<QString> order;
        for (int i = 0; i < 400; ++i) {
            book.add(package(506 - i / 8, t += 4000));
            for (const Alarm& a : book.packageAlarms())
                if (std::find(order.begin(), order.end(), a.id) == order.end())
                    order.push_back(a.id);
        }
        QVERIFY(order.size() >= 3);
        QCOMPARE(order.front(), QString("control-rule"));
        QVERIFY(!book.takeLearned()); // never learned again, lot after lot
        QVERIFY(book.chart().fixedLimits() && book.chart().centre() == 506.0);
        // Without limits the chart checks nothing: no control alarm, whatever comes.
        LotBook unlearned(product(500, 50));
        for (int i = 0; i < 200; ++i) {
            unlearned.add(package(i < 100 ? 506 : 506 - (i - 100) / 4, t += 4000));
            for (const Alarm& a : unlearned.packageAlarms())
                QVERIFY(a.id != "control-rule");
        }
        QVERIFY(std::find(order.begin(), order.end(), QString("below-t2")) != order.end());
        for (const Alarm& a : book.packageAlarms())
            QVERIFY(!a.text.isEmpty() && !a.action.isEmpty());
        // The link and the line.
        const auto time = timeAlarms(100000, 30000, 60000, 1000, 60000);
        QCOMPARE(time.size(), size_t(2));
        QCOMPARE(time[0].id, QString("link-down"));
        QCOMPARE(time[1].id, QString("no-fill"));
        QVERIFY(timeAlarms(100000, 0, 60000, 90000, 60000).empty());
    }

    void acknowledgedAlarmsStayOutOfTheBanner()
    {
        const Alarm low{QStringLiteral("mean-below-qn"), QStringLiteral("Mean low"),
                        QStringLiteral("Raise it")};
        const Alarm rule{QStringLiteral("control-rule"), QStringLiteral("Pattern left"),
                         QStringLiteral("Look")};
        AlarmAcknowledgement banner;
        QCOMPARE(banner.show({low}), QStringList{"ALARM: Mean low. Raise it."});
        banner.acknowledge();
        QVERIFY(banner.show({low}).isEmpty()); // acknowledged, still active
        QCOMPARE(banner.show({low, rule}), QStringList{"ALARM: Pattern left. Look."}); // a new one shows
        QVERIFY(banner.show({rule}).size() == 1);     // the low mean cleared...
        QCOMPARE(banner.show({low, rule}).size(), 2); // ...and came back: shown again
    }

    void targetAdvice()
    {
        // Qn 500 (T1 485, T2 470), overshoot +6 g, spread 2 g: the mean rule wants 500.4,
        // T1 485 + 5.2, T2 470 + 9.5: the target can come down to 495 from 505.
        const QuantityLimits l{500, 15, 485, 470};
        const TargetAdvice a = adviseTarget(product(500), l, 505, 6, 2, 100, 1200);
        QVERIFY(a.known);
        QCOMPARE(a.target, 495.0);
        QCOMPARE(a.savingKgPerHour, 12.0);
    }

    // The advice comes from the lot under way, and never keeps or lowers
    // the target while the lot fails or its mean is below Qn.
    void targetAdviceFromTheLot_data()
    {
        QTest::addColumn<QList<qint64>>("grams"); // the lot's packages at target 1000, cycled to 40
        QTest::addColumn<QString>("direction");   // "up" or "down"
        QTest::newRow("mean 995: fails the mean rule") << QList<qint64>{994, 996} << "up";
        QTest::newRow("mean 998.9, tight: still below Qn")
            << QList<qint64>{998, 999, 999, 999, 999, 999, 999, 999, 999, 1000} << "up";
        QTest::newRow("mean 1006, tight: can come down") << QList<qint64>{1005, 1007} << "down";
        QTest::newRow("one below T2 among good ones") << QList<qint64>{1006, 1006, 1006, 960} << "up";
    }
    void targetAdviceFromTheLot()
    {
        QFETCH(QList<qint64>, grams);
        QFETCH(QString, direction);
        LotBook book(product(1000));
        qint64 t = 1765866506000;
        for (int i = 0; i < 40; ++i)
            book.add(package(grams[i % grams.size()], t += 4000));
        const LotVerdict v = book.current()->verdict("under way", false);
        const TargetAdvice a = adviseFromLot(product(1000), v, 900);
        QVERIFY(a.known);
        QVERIFY2(direction == "up" ? a.target > 1000 : a.target < 1000,
                 qPrintable(QString::number(a.target)));
        // Fewer than ten packages: no advice yet.
        LotBook few(product(1000));
        few.add(package(1006, t));
        QVERIFY(!adviseFromLot(product(1000), few.current()->verdict("under way", false), 900).known);
    }

    // The command line reads saved logs written by the real writer, prints
    // the lots and exits 0 only when all pass; the PDF holds the figures.
    void commandLine()
    {
        QTemporaryDir dir;
        LogModel model;
        qint64 ms = 1765866506000;
        // 40 fills of 500 g nominal, the last ten short of T1 (a lot of 20 passes, the next fails).
        for (int fill = 0; fill < 40; ++fill) {
            // Two logs, the second lot's fills read from both.
            if (fill == 25) {
                saveLogFile(dir.path(), "log-a", model);
                model.clear();
            }
            DeviceStatus s;
            s.Tare = 100;
            s.WeightLimit = 505;
            s.ContainerNumber = fill + 1;
            s.AutoFill = true;
            s.FillStatus = 1;
            s.Weight = 100;
            model.append(makeLogRow(s, ms += 100, false));
            s.FillStatus = 2;
            s.Weight = 400;
            model.append(makeLogRow(s, ms += 100, false));
            s.AutoFill = false;
            s.FillStatus = 4;
            s.ContainerNumber = fill + 2;
            s.Weight = 100 + (fill < 30 ? 506 : 480);
            model.append(makeLogRow(s, ms += 100, false));
            s.FillStatus = 0;
            s.Weight = 0; // lifted
            model.append(makeLogRow(s, ms += 3000, false));
        }
        saveLogFile(dir.path(), "log-b", model);
        const QStringList logs{dir.filePath("log-a.csv"), dir.filePath("log-b.csv")};
        QVERIFY(QDir(dir.path()).mkdir("reports"));
        QProcess cli;
        cli.start(QStringLiteral(AMBREL_LOGGER),
                  QStringList{"--fills"} + logs +
                      QStringList{"--nominal", "500", "--product", "Rapeseed oil", "--lot-size", "20",
                                  "--lot-reports", dir.filePath("reports")});
        QVERIFY(cli.waitForFinished(30000));
        const QByteArray printed = cli.readAllStandardOutput();
        const QList<QByteArray> lines = printed.split('\n');
        QCOMPARE(cli.exitCode(), 4);
        QCOMPARE(lines.value(0).trimmed(), lotCsvHeader().trimmed());
        const auto lots = testfiles::csvRecords(printed);
        QCOMPARE(lots.value(0).value("PRODUCT"), QString("Rapeseed oil"));
        QCOMPARE(lots.value(0).value("NOMINAL"), QString("500.0"));
        QCOMPARE(lots.value(0).value("T1"), QString("485.0"));
        QCOMPARE(lots.value(0).value("TARGET G"), QString("505"));
        QCOMPARE(lots.value(0).value("CLOSED BY"), QString("count"));
        QCOMPARE(lots.value(0).value("PACKAGES"), QString("20"));
        QCOMPARE(lots.value(0).value("MEAN"), QString("506.00"));
        QCOMPARE(lots.value(0).value("VERDICT"), QString("PASS"));
        QVERIFY(lots.value(0).value("LOT ID").startsWith("lot/"));
        QVERIFY(lines.value(2).contains(",FAIL,"));
        // Named as a live run names them, each naming the logs it rests on.
        const QStringList pdfs = QDir(dir.filePath("reports")).entryList({"*.pdf"});
        QCOMPARE(pdfs.size(), 2);
        auto pdfText = [&](const QString& name) {
            QProcess text;
            text.start("pdftotext", {"-layout", dir.filePath("reports/" + name), "-"});
            text.waitForFinished(30000);
            return QString::fromUtf8(text.readAllStandardOutput()).simplified();
        };
        const QString pdf = pdfText(pdfs.last());
        QVERIFY2(pdf.contains("Lot report: Rapeseed oil") && pdf.contains("FAIL") &&
                     pdf.contains("485.0 g") && pdf.contains("Rule 2: at most 2.5 % below T1") &&
                     pdf.contains("10 (50.00 %)"),
                 qPrintable(pdf));
        // A long path may wrap in its column, also after a hyphen in it:
        // compared without the spaces a wrap leaves, and with the font's
        // ligatures as letters (a temporary folder's random name may hold "fi").
        auto holds = [](QString text, QString words) {
            return text.normalized(QString::NormalizationForm_KC)
                .remove(u' ')
                .contains(words.normalized(QString::NormalizationForm_KC).remove(u' '));
        };
        QVERIFY2(holds(pdf, "Read from the logs " + logs.join(", ")), qPrintable(pdf));
        const QString firstPdf = pdfText(pdfs.first());
        QVERIFY2(holds(firstPdf, "Read from the logs " + logs.first() + " Made by"), qPrintable(firstPdf));
        LotVerdict first;
        first.firstMs = QDateTime::fromString(lots.value(0).value("LOT ID").mid(4), Qt::ISODateWithMs)
                            .toMSecsSinceEpoch();
        QCOMPARE(pdfs.first(), lotReportName(first));

        // Every lot passing: exit code 0.
        cli.start(QStringLiteral(AMBREL_LOGGER),
                  QStringList{"--fills"} + logs + QStringList{"--nominal", "480", "--lot-size", "20"});
        QVERIFY(cli.waitForFinished(30000));
        QCOMPARE(cli.exitCode(), 0);
        // A nominal quantity the rules do not cover is a bad argument.
        cli.start(QStringLiteral(AMBREL_LOGGER),
                  QStringList{"--fills"} + logs + QStringList{"--nominal", "4"});
        QVERIFY(cli.waitForFinished(30000));
        QCOMPARE(cli.exitCode(), 2);

        // The product as the window keeps it, from its Settings.ini: the same lots.
        QVERIFY(testfiles::writeFile(dir.filePath("Settings.ini"),
                                     "[Lots]\r\nProduct=Rapeseed oil\r\nNominal=500\r\nLotRule=count\r\n"
                                     "LotSize=20\r\n"));
        cli.start(QStringLiteral(AMBREL_LOGGER),
                  QStringList{"--fills"} + logs +
                      QStringList{"--product-file", dir.filePath("Settings.ini")});
        QVERIFY(cli.waitForFinished(30000));
        QCOMPARE(cli.exitCode(), 4);
        const auto again = testfiles::csvRecords(cli.readAllStandardOutput());
        QCOMPARE(again.size(), lots.size());
        for (qsizetype i = 0; i < lots.size(); ++i)
            for (const char* column : {"PRODUCT", "PACKAGES", "MEAN", "VERDICT", "LOT ID"})
                QCOMPARE(again[i].value(column), lots[i].value(column));
        // A bad value in it, or both ways at once: refused by name, before any work.
        QVERIFY(testfiles::writeFile(dir.filePath("bad.ini"), "[Lots]\r\nNominal=500\r\nLotSize=nan\r\n"));
        for (const QStringList& args :
             {QStringList{"--product-file", dir.filePath("bad.ini")},
              QStringList{"--product-file", dir.filePath("Settings.ini"), "--nominal", "500"}}) {
            cli.start(QStringLiteral(AMBREL_LOGGER), QStringList{"--fills"} + logs + args);
            QVERIFY(cli.waitForFinished(30000));
            QCOMPARE(cli.exitCode(), 2);
            QVERIFY(cli.readAllStandardOutput().isEmpty());
        }
    }

    // Money is named in its currency wherever it is given: the option
    // (only with a price, three capitals), the product file, lots.csv's
    // CURRENCY and the report's figure.
    void moneyNamesItsCurrency_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("problem"); // empty: taken
        QTest::newRow("a price in euros") << QStringList{"--price", "3.20", "--currency", "EUR"} << "";
        QTest::newRow("without a price")
            << QStringList{"--currency", "EUR"} << "--currency goes with --price";
        QTest::newRow("in small letters")
            << QStringList{"--price", "3", "--currency", "eur"} << "three capital";
        QTest::newRow("four letters") << QStringList{"--price", "3", "--currency", "EURO"} << "three capital";
    }
    void moneyNamesItsCurrency()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, problem);
        const CommandLine c =
            parseCommandLine(QStringList{"ambrel-logger", "--fills", "x.csv", "--nominal", "500"} + args);
        if (!problem.isEmpty()) {
            QVERIFY2(c.problem.contains(problem), qPrintable(c.problem));
            return;
        }
        QVERIFY2(c.problem.isEmpty(), qPrintable(c.problem));
        QVERIFY(c.run.product);
        QCOMPARE(c.run.product->currency, QString("EUR"));

        // The product file: kept when named, refused by name otherwise, not written when never named.
        IniFile ini;
        writeProduct(ini, c.run.product);
        QCOMPARE(readProduct(ini)->currency, QString("EUR"));
        IniFile plain;
        Product none = *c.run.product;
        none.currency.clear();
        writeProduct(plain, none);
        QVERIFY(!plain.hasKey("Lots", "Currency"));
        QStringList problems;
        ini.writeString("Lots", "Currency", "euro");
        QVERIFY(readProduct(ini, &problems)->currency.isEmpty());
        QVERIFY2(problems.join(' ').contains("Currency=euro"), qPrintable(problems.join(' ')));

        LotBook book(*c.run.product);
        std::vector<LotVerdict> lots;
        for (int i = 0; i < 20; ++i) {
            FillRecord r;
            r.container = i + 1;
            r.startMs = 1765866506000 + i * 10000;
            r.endMs = r.startMs + 5000;
            r.target = 505;
            r.settledNet = 510;
            r.outcome = FillOutcome::ReachedLimit;
            for (LotVerdict& v : book.add(r))
                lots.push_back(v);
        }
        for (LotVerdict& v : book.finish())
            lots.push_back(v);
        QCOMPARE(lots.size(), size_t(1));
        const QStringList header = QString::fromUtf8(lotCsvHeader()).trimmed().split(',');
        const QStringList cells = QString::fromUtf8(lotCsvLine("F1", lots[0])).trimmed().split(',');
        QCOMPARE(cells.size(), header.size());
        QCOMPARE(cells.value(header.indexOf("CURRENCY")), QString("EUR"));
        QVERIFY(cells.value(header.indexOf("GIVE-AWAY MONEY")).toDouble() > 0);
        bool named = false;
        for (const auto& [name, value] : lotFigures(lots[0], "F1"))
            named |= name == "Give-away, money" && value.endsWith(" EUR");
        QVERIFY(named);
    }
};

QTEST_GUILESS_MAIN(TestLot)
#include "tst_lot.moc"

// Many machines into one broker, a broker outage, and a historian's primary
// host subscribed at QoS 1 in a kept session (on Eclipse Tahu's codec, the
// conformance test's host): what the host saw of each node afterwards.
//   outage [MACHINES [OUTAGE_SECONDS [qos1]]]      (50 and 120 unless given)
// Prints the seq gaps (a host asks for a rebirth on each), the data a node
// sent before the host had its birth again (the host came back after it),
// the fills made against those delivered, copies, and the held ones that
// said they were history. Needs the host's packages (ctest's
// sparkplug_host_install puts them in the build folder).
#include "BenchSupport.h"
#include "MqttBroker.h"
#include "TestFiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstdio>
#include <memory>

namespace {

// Tests the condition first, then about every 50 to 100 ms, handling events in between so that the
// QProcess objects keep up. It returns the same way when the time runs out, so a caller that
// depends on the result has to test it again.
void waitUntil(const std::function<bool()>& done, double seconds)
{
    const double until = bench::wallSeconds() + seconds;
    while (!done() && bench::wallSeconds() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int machines = argc > 1 ? std::atoi(argv[1]) : 50;
    const double outage = argc > 2 ? std::atof(argv[2]) : 120;
    const bool qos1 = argc > 3 && QByteArray(argv[3]) == "qos1";
    QTemporaryDir dir;
    auto path = [&](const QString& n) { return dir.filePath(n); };
    // Mosquitto's limit on the messages queued for one client. It is set high so that the broker
    // does not drop records for the host's kept session when all machines catch up at once.
    MqttBroker broker(path("broker"), "max_queued_messages 100000");
    if (!broker.start()) {
        std::printf("the broker did not start\n");
        return 1;
    }
    QProcess host;
    const QString report = path("report.json");
    startSparkplugHost(host, QStringLiteral(AMBREL_SPARKPLUG_HOST_JS),
                       QStringLiteral(AMBREL_SPARKPLUG_HOST_MODULES), broker.port(), report,
                       {"0", "persistent"});
    waitUntil([&] { return QFile::exists(report + ".started"); }, 20);
    // The wait may have ended by its 20 s limit, so the marker file is looked for again before any
    // machine is started.
    if (!QFile::exists(report + ".started")) {
        std::printf("the host did not start: run ctest -R sparkplug_host_install first\n");
        return 1;
    }
    // Held by pointer because a QProcess can be neither copied nor moved, which a growing vector
    // would need.
    std::vector<std::unique_ptr<QProcess>> sims, recorders;
    QStringList names;
    for (int i = 0; i < machines; ++i) {
        // At least two digits: M01, M02, and M100 for the hundredth. The name is also part of the
        // machine's file names, which keeps the files of different machines apart.
        const QString m = QStringLiteral("M%1").arg(i + 1, 2, 10, QLatin1Char('0'));
        names << m;
        const QString port = path("port-" + m), out = path("out-" + m);
        QDir().mkpath(out);
        auto& sim = sims.emplace_back(std::make_unique<QProcess>());
        sim->setStandardOutputFile(QProcess::nullDevice());
        // Each simulator gets its own seed, so that the machines do not all run the same sequence
        // of fills.
        sim->start(QStringLiteral(AMBREL_SIM),
                   {"--link", port, "--self-check", "0", "--cycle", "1000000", "--seed",
                    QString::number(i + 1), "--log-fills", path("fills-" + m + ".txt")});
        // The recorder opens this path as its port, so the simulator has to have made it first.
        waitUntil([&] { return QFile::exists(port); }, 10);
        auto& rec = recorders.emplace_back(std::make_unique<QProcess>());
        rec->setStandardOutputFile(path("events-" + m + ".txt"));
        QStringList args{"--record",
                         "--port",
                         port,
                         "--out",
                         out,
                         "--mqtt",
                         QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()),
                         "--machine",
                         m,
                         "--sparkplug",
                         "Plant",
                         "--sparkplug-host",
                         "SCADA"};
        if (qos1)
            args << "--sparkplug-qos1";
        rec->start(QStringLiteral(AMBREL_LOGGER), args);
    }
    // The simulator's own list of fills is the measure of what was made, whatever the recorder or
    // the host saw of it.
    auto fills = [&](const QString& m) { return testfiles::lines(path("fills-" + m + ".txt")).size(); };
    std::printf("%d machines at the line's rate, records at QoS %d; filling...\n", machines, qos1 ? 1 : 0);
    // Every machine should have fills behind it before the broker goes away, so that the outage
    // hits sessions already in use. After 120 s the run goes on regardless.
    waitUntil(
        [&] {
            return std::all_of(names.begin(), names.end(), [&](const QString& m) { return fills(m) >= 2; });
        },
        120);
    // Taken before the stop, as backAt is taken after the start, so the two times enclose the
    // whole outage.
    const qint64 stoppedAt = QDateTime::currentMSecsSinceEpoch();
    broker.stop();
    std::printf("broker away for %.0f s...\n", outage);
    std::fflush(stdout);
    // Simulators and recorders are processes of their own and go on filling while this thread
    // sleeps.
    QThread::msleep((unsigned long)(outage * 1000));
    // The recorders were given the port once, when they started, so the broker has to come back on
    // the same one.
    broker.start();
    const qint64 backAt = QDateTime::currentMSecsSinceEpoch();
    // Until every queue is empty again, and two more fills each.
    QHash<QString, qsizetype> then;
    for (const QString& m : names)
        then.insert(m, fills(m));
    // Both conditions are needed: an empty queue shows that the backlog is gone, and two further
    // fills that new ones are being made. A machine with 7 fills at the broker's return has to
    // reach 9. A queue file that does not exist has size 0 and counts as empty.
    waitUntil(
        [&] {
            return std::all_of(names.begin(), names.end(), [&](const QString& m) {
                return fills(m) >= then[m] + 2 &&
                       QFileInfo(path("out-" + m + "/mqtt-queue-" + m + ".txt")).size() == 0;
            });
        },
        600);
    // Includes the wait for the two further fills, so the queues may have been empty well before
    // this.
    const double back = double(QDateTime::currentMSecsSinceEpoch() - backAt) / 1000.0;
    // Recorders stop first, while their simulators still run, so that none of them loses its line
    // before it ends. The host goes last and can still take what they send on their way out.
    for (auto& r : recorders) {
        ::kill(pid_t(r->processId()), SIGTERM);
        r->waitForFinished(20000);
    }
    for (auto& s : sims) {
        s->terminate();
        s->waitForFinished();
    }
    ::kill(pid_t(host.processId()), SIGTERM);
    host.waitForFinished(30000);
    // Read only after the host has been told to stop and waited for. A machine missing from the
    // report gives an empty object below: its counts are 0 and all its fills count as not
    // delivered.
    const QJsonObject nodes =
        QJsonDocument::fromJson(testfiles::content(report)).object().value("nodes").toObject();
    qint64 gaps = 0, beforeBirth = 0, made = 0, missing = 0, copies = 0, held = 0, heldHistorical = 0,
           gapNodes = 0, historicalFrames = 0;
    for (const QString& m : names) {
        const QJsonObject n = nodes.value(m).toObject();
        gaps += n.value("gaps").toInt();
        gapNodes += n.value("gaps").toInt() > 0;
        beforeBirth += n.value("dataBeforeBirth").toInt();
        historicalFrames += n.value("historicalFrames").toInt();
        const QJsonObject records = n.value("records").toObject();
        // A new set for each machine, because container numbers are unique only within one.
        QSet<qint64> seen;
        for (auto it = records.begin(); it != records.end(); ++it) {
            const QJsonObject r = it.value().toObject();
            // The record's key is split at its slashes: the second part is the start time, and
            // what follows it is the container number.
            seen.insert(it.key().section(u'/', 2).toLongLong());
            // The first delivery is not a copy: a record that came three times adds 2.
            copies += r.value("n").toInt() - 1;
            const qint64 start =
                QDateTime::fromString(it.key().section(u'/', 1, 1), Qt::ISODateWithMs).toMSecsSinceEpoch();
            // Held means begun after the stop and ended more than 500 ms before the broker was
            // back. With the return at 120,000 ms, a fill that ended at 119,400 counts and one
            // that ended at 119,600 does not, since it may have gone out live.
            if (start > stoppedAt && qint64(r.value("end").toDouble()) < backAt - 500) {
                ++held;
                heldHistorical += r.value("historical").toBool();
            }
        }
        // Goes through the fills made rather than those received, so that a fill the host never
        // saw is found too.
        for (const testfiles::FillTruth& t : testfiles::simulatorFills(path("fills-" + m + ".txt"))) {
            ++made;
            missing += !seen.contains(t.container);
        }
    }
    std::printf("  seq gaps            %lld (in %lld of %d nodes)\n", static_cast<long long>(gaps),
                static_cast<long long>(gapNodes), machines);
    std::printf("  data before a birth %lld messages (the host back after the node)\n",
                static_cast<long long>(beforeBirth));
    std::printf("  fills               %lld made, %lld not delivered, %lld copies\n",
                static_cast<long long>(made), static_cast<long long>(missing),
                static_cast<long long>(copies));
    std::printf("  held in the outage  %lld fills, %lld of them is_historical; %lld historical DDATA\n",
                static_cast<long long>(held), static_cast<long long>(heldHistorical),
                static_cast<long long>(historicalFrames));
    std::printf("  every queue empty, two more fills each, %.1f s after the broker came back\n", back);
    return 0;
}

#pragma once

#include "link/ThreadSerial.h"
#include "ui/common/Messages.h"

#include <QDir>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

// What every window test starts from: an empty working folder of its own (where
// "Settings.ini" and the default output folder are) and the program state of a
// fresh start, with the messages the user would see recorded instead of shown.
class WindowTestFixture {
protected:
    std::unique_ptr<QTemporaryDir> m_dir;
    QStringList m_messages;

    void recordMessages()
    {
        ambrel::setMessageSink([this](const QString& m) { m_messages << m; });
    }

    void freshStart()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir::setCurrent(m_dir->path()));
        m_messages.clear();
    }
};

#pragma once

#include "platform/File.h"

#include "base/WriteWitness.h"
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <deque>
#include <functional>

namespace ambrel {

// Fill records waiting for the broker's acknowledgement, kept in a file so
// that neither a broker away for hours nor a restart of the program loses one.
//
// One line per record: a mark ('-' waiting, '+' delivered, '~' a fill that
// stopped and is settling, whose complete record is still to come), a space,
// the JSON text, LF. A settling record is not sent; once its complete record
// is appended it is marked delivered. Found at open, it is held back until
// the program knows whether the fill was taken whole before the end (then
// complete() puts the whole record in its place) or not (releaseSettling():
// it goes out saying it did not settle). A delivery overwrites the mark in place; the
// file is emptied once every record is delivered and rewritten without the delivered ones when they make up
// most of it. A line cut short by a crash is dropped on opening. The file is locked, so one program at a time
// uses it.
//
// Thread-safe: records are added on one thread and sent from another.
class FillQueue {
public:
    // Delivered records at the front of the file are rewritten away past this.
    static constexpr qint64 CompactBytes = 1 << 20;

    struct Entry {
        quint64 seq = 0; // increases by one per record, from open() on
        QByteArray json;
    };

    FillQueue(QString fileName, int limit);
    ~FillQueue();
    FillQueue(const FillQueue&) = delete;
    FillQueue& operator=(const FillQueue&) = delete;

    // Opens or creates the file and takes the records still waiting in it.
    bool open(QString& error);
    QString fileName() const { return m_fileName; }

    // Adds a record at the back, on the disk (fdatasync) before it returns. False when the
    // queue is full (the record is refused and counted) or the write failed.
    bool append(const QByteArray& json, QString& error);
    // A settling fill's record, on the disk but not sent; its sequence number
    // goes to complete() with the whole record.
    bool appendSettling(const QByteArray& json, quint64& seq, QString& error);
    // Appends the whole record in the settling one's place (it needs no room
    // of its own) and marks that done; when it cannot be written, the
    // settling record is made an ordinary one, to go out as it stands.
    bool complete(quint64 settlingSeq, const QByteArray& json, QString& error);
    // The settling records found at open and still held back.
    std::vector<Entry> settlingFound() const;
    // Those still held back go out as they stand.
    void releaseSettling();
    // Records waiting, oldest first, from the one with sequence number `from`
    // on, at most `count`.
    std::vector<Entry> waitingFrom(quint64 from, int count) const;
    // The broker has the record: marked in the file, and gone from the queue
    // once every older one is delivered too.
    void delivered(quint64 seq);

    int size() const;
    quint64 frontSeq() const;
    // The sequence number the next record will get.
    quint64 endSeq() const;
    qint64 refused() const;
    // Lines of the file that were not records (cut short by a crash, not one
    // JSON object, too long), set aside at open into setAsideFileName() with
    // their line numbers, and never sent.
    int droppedAtOpen() const { return m_droppedAtOpen; }
    QString setAsideFileName() const;
    // What open() set aside, for the operator; empty when nothing was.
    QString openReport() const;
    // Who hears of the queue's writes (the chain over the records), and
    // what checks the file an earlier run left before open() takes its
    // records (empty: it holds what was written to it; else why not, and it
    // is set aside unread). Set before open().
    void setWitness(WriteWitness* witness);
    void setReadBackCheck(std::function<QString(const QString& fileName)> check)
    {
        m_check = std::move(check);
    }

private:
    // A record's place in the file; its text is read when it is sent, so a
    // long queue costs memory by its records, not by their size.
    struct Slot {
        quint64 seq;
        qint64 offset; // of the line's mark in the file
        qint32 length; // of its JSON text
        bool delivered = false;
        bool settling = false;
    };
    QByteArray textOf(const Slot& slot) const;
    void setAside(qint64 lineNumber, const QByteArray& line, qint64 fullSize);
    // open(): an edited queue set aside (false, with the error, when it
    // could not be), and the records of the file read, by their places
    // (false when lines are to go).
    bool setAsideRefused(const QString& problem, QString& error);
    struct Reading;
    bool readRecords();
    void takeLine(Reading& reading);
    void wholeAfterSettling(Reading& reading);
    bool rewrite(QString& error);
    // freed: records this one replaces, which make room for it.
    bool appendLine(char mark, const QByteArray& json, QString& error, int freed = 0);
    void markDone(Slot& slot);
    Slot* slotOf(quint64 seq); // the slot of a record still held, or null

    const QString m_fileName;
    const int m_limit;
    mutable QMutex m_lock;
    File m_file;
    qint64 m_fileSize = 0;
    std::deque<Slot> m_slots;
    int m_waiting = 0; // slots not yet delivered
    quint64 m_nextSeq = 0;
    qint64 m_refused = 0;
    int m_droppedAtOpen = 0;
    WriteWitness* m_witness = nullptr; // under m_lock
    std::function<QString(const QString&)> m_check;
    QString m_refusedAtOpen;       // why the file an earlier run left was not used
    QList<qint64> m_setAsideLines; // the first of them
    int m_foundWaiting = 0;        // records found at open, still waiting
    quint64 m_firstNewSeq = 0;     // the first record this run queued
};

} // namespace ambrel

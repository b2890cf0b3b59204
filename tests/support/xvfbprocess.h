// An Xvfb X server on a free display, for X clients of the tests (x11vnc
// shares its screen); stopped when the object goes away. Use it from the
// thread that created it.
#pragma once

#include <QSize>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class QProcess;

class XvfbProcess
{
public:
    explicit XvfbProcess(QSize size);
    ~XvfbProcess();
    XvfbProcess(const XvfbProcess &) = delete;
    XvfbProcess &operator=(const XvfbProcess &) = delete;

    // One screen of this size at depth 24. Returns once it accepts
    // connections; false (see errorString()) when it did not within timeoutMs.
    bool start(int timeoutMs = 30000);
    void stop();

    // The X display, e.g. ":3".
    QString display() const { return m_display; }
    QString errorString() const { return m_error; }

private:
    const QSize m_size;
    QTemporaryDir m_logDir;
    std::unique_ptr<QProcess> m_process;
    QString m_display;
    QString m_error;
};

#include "gnomedesktop.h"

#include <QtCore/qtestsupport_core.h>

const QSize GnomeDesktop::MonitorSize(1024, 768);

static const int WaitMs = 30000;

GnomeDesktop::GnomeDesktop()
{
    QObject::connect(&m_newViewerWatch, &QTimer::timeout, [this] { repaintForNewViewers(); });
}

// GNOME's server always asks for a password; a desktop started without one
// has one of its own.
bool GnomeDesktop::start(const QString &password)
{
    m_ownPassword = password.isEmpty() ? GnomeSession::randomPassword() : QString();
    m_size = MonitorSize;
    m_error.clear();
    if (!m_session.start(password.isEmpty() ? m_ownPassword : password) || !showClient()
        || !changeScreen())
        return false;
    m_encodingsAnnounced = 0;
    m_newViewerWatch.start(100);
    return true;
}

// GNOME's server (43.3) drops the frames that come before a new viewer has
// told it its encodings, and then shows that viewer a black screen until
// something on the desktop changes: a still desktop would stay black. Like
// a live desktop (a clock, a blinking cursor), the client paints its window
// again, unchanged, once each new viewer has told its encodings. Runs while
// a test waits for something (QTest::qWaitFor).
void GnomeDesktop::repaintForNewViewers()
{
    const int announced = m_session.encodingsAnnounced();
    if (announced == m_encodingsAnnounced)
        return;
    m_encodingsAnnounced = announced;
    showPicture(m_picture);
}

QString GnomeDesktop::errorString() const
{
    return m_error.isEmpty() ? m_session.errorString() : m_error;
}

QStringList GnomeDesktop::viewerArguments() const
{
    if (m_ownPassword.isEmpty())
        return QStringList();
    return QStringList{QStringLiteral("--password"), m_ownPassword};
}

// Whether mutter shows the client's window at this size over the whole
// monitor.
bool GnomeDesktop::clientFills(QSize size) const
{
    return m_x->geometry(m_client->window()).size() == size
           && m_x->windowOrigin(m_client->window()) == QPoint(0, 0);
}

// The client's window, fullscreen and focused, with X's arrow cursor (the
// same on every machine, unlike the cursor theme mutter would show).
bool GnomeDesktop::showClient()
{
    m_x = std::make_unique<XDisplay>(m_session.xDisplay());
    m_client = std::make_unique<XInputRecorder>(m_session.xDisplay(),
                                                XInputRecorder::Placement::Fullscreen);
    if (!m_x->isValid() || !m_client->isValid()) {
        m_error = QStringLiteral("no connection to Xwayland on %1").arg(m_session.xDisplay());
        return false;
    }
    const bool shown = QTest::qWaitFor(
        [&] { return clientFills(m_size) && m_x->inputFocus() == m_client->window(); }, WaitMs);
    if (!shown || !m_x->setWindowCursor(m_client->window(), CursorGlyph::Arrow)) {
        m_error = QStringLiteral("mutter did not show the X client fullscreen and focused");
        return false;
    }
    return true;
}

QImage GnomeDesktop::screen()
{
    return m_x->windowContents(m_client->window());
}

bool GnomeDesktop::showPicture(const QImage &picture)
{
    m_picture = picture;
    return m_x->setWindowBackground(m_client->window(), picture);
}

bool GnomeDesktop::changeScreen()
{
    return showPicture(flatPicture(m_size, ++m_pictureChanges));
}

QSize GnomeDesktop::changeSize()
{
    const bool turn = m_size == MonitorSize;
    if (!m_session.rotateMonitor(turn))
        return QSize();
    m_size = turn ? MonitorSize.transposed() : MonitorSize;
    if (!QTest::qWaitFor([&] { return clientFills(m_size); }, WaitMs))
        return QSize();
    return m_size;
}

QString GnomeDesktop::pointer()
{
    const QPoint at = m_x->pointer();
    return QStringLiteral("at %1,%2").arg(at.x()).arg(at.y());
}

QString GnomeDesktop::buttons()
{
    return m_client->buttons();
}

QString GnomeDesktop::typedText()
{
    return m_client->typedText();
}

XCursor GnomeDesktop::setCursorShape()
{
    if (!m_x->setWindowCursor(m_client->window(), CursorGlyph::Hand))
        return {};
    return m_x->cursor();
}

bool GnomeDesktop::setCursorHidden(bool hidden)
{
    return m_x->setCursorHidden(m_client->window(), hidden);
}

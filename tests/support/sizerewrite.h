// Rewriting the framebuffer sizes a server announces, for ForwardingProxy:
// each direction of a connection is followed unit by unit (handshake steps,
// messages, rectangle headers, pixel data), so that a size can be changed
// before its unit is passed on. To keep the server's stream simple enough to
// follow, the viewer's SetEncodings is narrowed to Raw and the plain
// desktop-size pseudo-encoding. Only servers without a password and viewers
// with 32-bit pixels are followed; what cannot be followed is passed on as it
// comes.
#pragma once

#include <QByteArray>
#include <QSize>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// One direction of a connection, rewritten.
class StreamFilter
{
public:
    virtual ~StreamFilter() = default;
    // Takes what arrived; returns what is to be passed on now (bytes of a
    // unit that is not complete yet are kept until it is).
    virtual QByteArray filter(const QByteArray &arrived) = 0;
};

// The rules and, for each connection, the filters that apply them. Every
// method may be called from any thread.
class SizeRewriter
{
public:
    // Every announcement of `from` becomes `to`, in connections made from now on.
    void add(QSize from, QSize to);
    int rewrites() const;

    // A new connection's filters; null while there are no rules.
    std::unique_ptr<StreamFilter> serverFilter();
    std::unique_ptr<StreamFilter> viewerFilter() const;

private:
    // The size at `at` of a unit, rewritten when a rule says so.
    void rewrite(QByteArray &unit, int at);

    mutable std::mutex m_mutex; // guards the members below
    std::vector<std::pair<QSize, QSize>> m_rules;
    int m_rewrites = 0;
};

// The credential hook asked for anything but a user name and password for a
// VeNCrypt login: it answers null and allocates nothing, since the library
// frees only what it asked for. A program of its own, because it counts what its test thread
// allocates from the C heap: by replacing glibc's allocation functions, or
// through the sanitizer's allocation hook where the sanitizer owns the heap.
#include "connection/clientcallbacks.h"
#include "support/hookedclient.h"

#include <QTest>

#include <rfb/rfbclient.h>

#include <cstddef>
#include <cstdlib>

// Allocations made by the calling thread so far; other threads do not count.
static thread_local size_t t_allocations = 0;

#if defined(__SANITIZE_ADDRESS__)
// Part of the sanitizer runtime's interface; GCC ships no header for it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void *, size_t), void (*freeHook)(const volatile void *));

static void countAllocation(const volatile void *, size_t)
{
    ++t_allocations;
}

static void ignoreFree(const volatile void *) {}

static void startCounting()
{
    __sanitizer_install_malloc_and_free_hooks(countAllocation, ignoreFree);
}
#else
// glibc lets a program replace these; its own functions (strdup too) call them.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

extern "C" void *malloc(size_t size) noexcept
{
    ++t_allocations;
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) noexcept
{
    ++t_allocations;
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *block, size_t size) noexcept
{
    ++t_allocations;
    return __libc_realloc(block, size);
}

extern "C" void free(void *block) noexcept
{
    __libc_free(block);
}

static void startCounting() {}
#endif

class TestCredentialHook : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { startCounting(); }
    void answersOnlyUserAndPassword_data();
    void answersOnlyUserAndPassword();
};

void TestCredentialHook::answersOnlyUserAndPassword_data()
{
    QTest::addColumn<int>("securityType");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("answered");

    const int veNCrypt = int(rfbVeNCrypt);
    // The one that is answered shows that the allocations are seen.
    QTest::newRow("user and password") << veNCrypt << int(rfbCredentialTypeUser) << true;
    QTest::newRow("X.509") << veNCrypt << int(rfbCredentialTypeX509) << false;
    QTest::newRow("0") << veNCrypt << 0 << false;
    QTest::newRow("3") << veNCrypt << 3 << false;
    QTest::newRow("-1") << veNCrypt << -1 << false;
    QTest::newRow("user and password for MS-Logon II")
        << int(rfbUltraMSLogonII) << int(rfbCredentialTypeUser) << false;
}

void TestCredentialHook::answersOnlyUserAndPassword()
{
    QFETCH(int, securityType);
    QFETCH(int, type);
    QFETCH(bool, answered);
    HookedClient hooked(nullptr);
    hooked.client->authScheme = uint32_t(securityType);

    const size_t before = t_allocations;
    rfbCredential *credential = hooked.client->GetCredential(hooked.client, type);
    const size_t allocated = t_allocations - before;
    QCOMPARE(credential != nullptr, answered);
    QCOMPARE(allocated > 0, answered);
    if (credential) { // freed the way the library frees it
        free(credential->userCredential.username);
        free(credential->userCredential.password);
        free(credential);
    }
}

QTEST_APPLESS_MAIN(TestCredentialHook)
#include "tst_credentialhook.moc"

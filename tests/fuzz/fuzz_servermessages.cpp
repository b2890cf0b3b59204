// libFuzzer target: each input plays the server of one viewer connection
// (see serverfeed.h). Built in a build directory of its own with
// -DQUILLFROST_FUZZ=ON (clang); README.md says how to run it.
#include "serverfeed.h"

#include <QApplication>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The widget needs an application; it is never shown.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_servermessages";
    static char *argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    prepareViewerFeed();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    feedViewer(data, size);
    return 0;
}

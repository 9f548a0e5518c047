// The framework's own thread of the middleware mode starts through the
// thread service: a thread the system refuses fails the start with
// CREATE_THREAD_FAILED and the service's lines, not with the system's code.
//
// The refusal comes from this program's own pthread_create, which the
// libraries call in place of the system's: it refuses while told to, and
// otherwise hands on to the next definition (the sanitizer's, then the C
// library's), so every other thread is made as usual.
#include "FendralServices/api/FwServices.h"

#include "FendralCore/foundation/FrameworkErrno.h"
#include "FendralCore/tests/support/ProcessTestSupport.h"
#include "FendralCore/tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <pthread.h>
#include <string>

namespace
{
std::atomic<bool> g_refuse{false};

using CreateCall = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int noRegistration()
{
    return 0;
}

int noCallback(MessageType, EventMsg*, DataMsg*)
{
    return 0;
}
} // namespace

extern "C" int pthread_create(pthread_t* tid, const pthread_attr_t* attr, void* (*entry)(void*), void* arg) noexcept
{
    if (g_refuse.load())
        return EAGAIN;
    static const auto next = reinterpret_cast<CreateCall>(dlsym(RTLD_NEXT, "pthread_create"));
    return next(tid, attr, entry, arg);
}

TEST(FrameworkThread, RefusedBySystemFailsTheStartWithCreateThreadFailedAndItsLines)
{
    // The middleware mode starts once per process.
    processtest::inChildProcess([] {
        testLog().clear();
        FrameworkArgument arg{};
        std::snprintf(arg.appIdTxt, sizeof(arg.appIdTxt), "MWREFUSE");
        std::snprintf(arg.configFileTxt, sizeof(arg.configFileTxt), "/nonexistent/fw.cfg");
        std::snprintf(arg.logDirTxt, sizeof(arg.logDirTxt), "/nonexistent");
        arg.regFnPtr = noRegistration;
        arg.callbackFnPtr = noCallback;

        g_refuse = true;
        const int rc = startFrameworkThreads(&arg);
        const int code = getErrorCode();
        g_refuse = false;

        EXPECT_EQ(rc, -1);
        EXPECT_EQ(code, CREATE_THREAD_FAILED);
        EXPECT_EQ(testLog().count("Error [" + std::to_string(EAGAIN) + "] creating new thread"), 1u);
        EXPECT_EQ(testLog().count("Error [1200] creating thread"), 1u);
        int state = -1, result = 0, error = 0;
        EXPECT_EQ(getFrameworkThreadInfo(&state, &result, &error), 0);
        EXPECT_EQ(state, FW_TERMINATED);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, CREATE_THREAD_FAILED);
    });
}

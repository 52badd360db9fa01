// The painting choice: CPU painting exactly when the GL is a software rasteriser, and never over a
// value the user set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "shell/rendering.hpp"

namespace {

// Sets or clears one variable for the test's life and puts the old value back after it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(Rendering, SoftwareGlIsToldByMesasOverridesTheRenderNodeAndTheEglDriver) {
    struct Case {
        const char* what;
        shell::GlFacts facts;
        bool software;
    };
    const Case cases[] = {
        {"no render node: Mesa has only its rasteriser", {"", "", false, ""}, true},
        {"a render node with a GPU driver", {"", "", true, "iris"}, false},
        {"a render node whose driver EGL does not name (another vendor's EGL)", {"", "", true, ""}, false},
        {"a render node served by the software driver", {"", "", true, "kms_swrast"}, true},
        {"the plain software driver", {"", "", true, "swrast"}, true},
        {"LIBGL_ALWAYS_SOFTWARE=1 over a GPU", {"1", "", true, "radeonsi"}, true},
        {"LIBGL_ALWAYS_SOFTWARE=0 is no request", {"0", "", true, "radeonsi"}, false},
        {"GALLIUM_DRIVER=llvmpipe over a GPU", {"", "llvmpipe", true, "iris"}, true},
        {"GALLIUM_DRIVER=softpipe", {"", "softpipe", true, ""}, true},
        {"GALLIUM_DRIVER naming a GPU driver", {"", "radeonsi", true, "radeonsi"}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(shell::software_gl(c.facts), c.software) << c.what;
}

TEST(Rendering, CpuPaintingIsChosenOnSoftwareGlOnlyAndAUsersValueStays) {
    struct Case {
        const char* what;
        const char* before;          // the variable as the user left it (nullptr: unset)
        const char* gallium_driver;  // makes the GL software whatever the machine has
        const char* expected;        // the variable afterwards (nullptr: unset)
    };
    const Case cases[] = {
        {"unset on software GL: set to 1", nullptr, "llvmpipe", "1"},
        {"the user's 0 on software GL stays", "0", "llvmpipe", "0"},
        {"the user's 1 stays", "1", "llvmpipe", "1"},
        {"the user's empty value stays", "", "softpipe", ""},
    };
    for (const Case& c : cases) {
        ScopedEnv variable(shell::kCpuRenderingVariable, c.before);
        ScopedEnv driver("GALLIUM_DRIVER", c.gallium_driver);
        ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", nullptr);
        const std::string answered = shell::choose_cpu_rendering();
        const char* now = std::getenv(shell::kCpuRenderingVariable);
        ASSERT_EQ(now != nullptr, c.expected != nullptr) << c.what;
        if (c.expected) {
            EXPECT_STREQ(now, c.expected) << c.what;
            EXPECT_EQ(answered, c.expected) << c.what;
        } else {
            EXPECT_EQ(answered, "") << c.what;
        }
    }
}

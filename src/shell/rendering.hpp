#pragma once
// How WebKit paints on this machine. Without a GPU, Mesa's GL is a software rasteriser (llvmpipe,
// softpipe), and WebKit's Skia painting through that GL costs more than Skia painting on the CPU
// itself: the program then asks for CPU painting (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1) before its
// web process starts. With a GPU the default stays. A value the user set is never replaced.
// Used by the program and by the bench's bare windows, so that a floor paints as the program does.
#include <string>
#include <vector>

namespace shell {

inline constexpr const char* kCpuRenderingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// What the decision looks at, gathered by read_gl_facts().
struct GlFacts {
    std::string libgl_always_software;  // $LIBGL_ALWAYS_SOFTWARE
    std::string gallium_driver;         // $GALLIUM_DRIVER
    bool render_node = false;           // a /dev/dri/renderD* node (or /dev/nvidiactl) exists
    std::string egl_driver;             // the EGL driver Mesa names for that node; empty when unknown
};

// True when the GL WebKit would paint through is a software one.
bool software_gl(const GlFacts& facts);

// The facts of this machine. The EGL driver is asked only when a render node exists (without one
// Mesa has nothing but its software rasteriser), so a machine without a GPU pays one directory read.
GlFacts read_gl_facts();

// Sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 when the variable is unset and the GL is a software one.
// Call before any thread starts and before the first web view. Answers the value in force after it
// ("" when unset).
std::string choose_cpu_rendering();

}  // namespace shell

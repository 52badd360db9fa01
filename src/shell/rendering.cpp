#include "shell/rendering.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace shell {

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A DRM render node, or the device of NVIDIA's own driver (which may come without one).
bool any_render_node() {
    if (access("/dev/nvidiactl", F_OK) == 0) return true;
    DIR* dir = opendir("/dev/dri");
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "renderD", 7) == 0) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// The driver name Mesa's EGL gives a surfaceless display (EGL_MESA_query_driver), loaded at run time
// so that the program needs no EGL at build time; empty when EGL, the platform or the query is missing
// (another vendor's EGL, which is a GPU's).
std::string egl_driver_name() {
    using GetProc = void* (*)(const char*);
    using GetPlatformDisplay = void* (*)(unsigned, void*, const int*);
    using Initialize = unsigned (*)(void*, int*, int*);
    using QueryString = const char* (*)(void*, int);
    using DriverName = const char* (*)(void*);
    using Terminate = unsigned (*)(void*);
    constexpr unsigned kPlatformSurfacelessMesa = 0x31DD;
    constexpr int kExtensions = 0x3055;

    void* lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return {};
    std::string name;
    auto get_proc = reinterpret_cast<GetProc>(dlsym(lib, "eglGetProcAddress"));
    auto initialize = reinterpret_cast<Initialize>(dlsym(lib, "eglInitialize"));
    auto query = reinterpret_cast<QueryString>(dlsym(lib, "eglQueryString"));
    auto terminate = reinterpret_cast<Terminate>(dlsym(lib, "eglTerminate"));
    if (get_proc && initialize && query && terminate) {
        auto get_display = reinterpret_cast<GetPlatformDisplay>(get_proc("eglGetPlatformDisplayEXT"));
        auto driver = reinterpret_cast<DriverName>(get_proc("eglGetDisplayDriverName"));
        void* display = get_display ? get_display(kPlatformSurfacelessMesa, nullptr, nullptr) : nullptr;
        int major = 0, minor = 0;
        if (display != nullptr && initialize(display, &major, &minor)) {
            const char* extensions = query(display, kExtensions);
            if (driver && extensions && std::strstr(extensions, "EGL_MESA_query_driver")) {
                if (const char* n = driver(display)) name = n;
            }
            terminate(display);
        }
    }
    // libEGL stays loaded: unloading a GL stack is not safe, and WebKit loads it anyway.
    return name;
}

}  // namespace

bool software_gl(const GlFacts& facts) {
    if (!facts.libgl_always_software.empty() && facts.libgl_always_software != "0") return true;
    if (facts.gallium_driver == "llvmpipe" || facts.gallium_driver == "softpipe" ||
        facts.gallium_driver == "swr") {
        return true;
    }
    if (!facts.render_node) return true;
    return facts.egl_driver == "swrast" || facts.egl_driver == "kms_swrast";
}

GlFacts read_gl_facts() {
    GlFacts facts;
    facts.libgl_always_software = env_or_empty("LIBGL_ALWAYS_SOFTWARE");
    facts.gallium_driver = env_or_empty("GALLIUM_DRIVER");
    facts.render_node = any_render_node();
    if (facts.render_node && facts.libgl_always_software.empty() && facts.gallium_driver.empty()) {
        facts.egl_driver = egl_driver_name();
    }
    return facts;
}

std::string choose_cpu_rendering() {
    if (const char* set = std::getenv(kCpuRenderingVariable)) return set;
    if (!software_gl(read_gl_facts())) return {};
    setenv(kCpuRenderingVariable, "1", 0);
    return "1";
}

}  // namespace shell

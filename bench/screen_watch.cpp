// vexalo-screen-watch: times a window program from exec to the moment its drawn content is on the
// screen, the same way for any program, by watching the X server rather than asking the program.
//
//   vexalo-screen-watch PROGRAM [ARGS...]
//
// It starts PROGRAM with VEXALO_BENCH_T0_NS (CLOCK_REALTIME nanoseconds taken just before the
// fork) and VEXALO_BENCH_KEEP_OPEN=1 (the program prints its own figures but stays open), passes the
// program's stdout through, and follows the screen: the first window of at least 600×400 mapped on
// the root window gives the area, and every damage report on the root (XDamage) takes a copy of
// that area as the screen shows it. Once the program has printed its own figure (page-loaded-ms or
// page-ready-ms: its page is there) and the area has stayed the same for VEXALO_WATCH_SETTLE_MS
// (default 3000), the program is ended and two lines are printed:
//   screen-first-change-ms <ms>   the first copy that differs from the area as first mapped
//   screen-shown-ms <ms>          the first copy from which on every copy matches the settled
//                                 screen: what the user sees at rest is on the screen
// A copy "matches" when fewer than 0.2 % of its pixels differ, and a copy within 0.05 % of the one
// before is no change, so a blinking caret counts for neither. With no window, no settled screen within
// VEXALO_WATCH_TIMEOUT_MS (default 20000) or no display, it says so on stderr and exits 1.
// VEXALO_WATCH_VERBOSE lists every change on stderr, VEXALO_WATCH_DUMP=FILE writes the settled screen there
// as a PPM image, and VEXALO_WATCH_DUMP_ALL=DIR writes every copy kept there (copy-NNN-<ms>.ppm) and lists on
// stderr how far each is from the settled screen: which redraw of a start was the last that counted, and what
// it changed. VEXALO_WATCH_KEYS=1 types into the window from the moment it is mapped: the window gets the
// input focus (as a window manager gives it to a new window) and a key "x" is pressed and released every 20
// ms until the program prints a line starting "keystroke-ms " (the harness's keystroke probe: its page took
// the first one), then the screen settles as usual.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies are kept at every second pixel in each direction: enough to tell a view from another,
// and small enough to keep every copy of a start.
constexpr int kStep = 2;
constexpr double kMatchShare = 0.002;
constexpr double kSettleShare = 0.0005;

long long realtime_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

long env_ms(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : fallback;
}

struct Copy {
    double ms;
    std::vector<std::uint32_t> pixels;
};

std::size_t differing(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += (a[i] & 0xFFFFFF) != (b[i] & 0xFFFFFF);
    return n;
}

int fail(const char* what, pid_t child) {
    std::fprintf(stderr, "vexalo-screen-watch: %s\n", what);
    if (child > 0) {
        kill(-child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vexalo-screen-watch PROGRAM [ARGS...]\n");
        return 2;
    }
    const long settle_ms = env_ms("VEXALO_WATCH_SETTLE_MS", 3000);
    const long timeout_ms = env_ms("VEXALO_WATCH_TIMEOUT_MS", 20000);
    const bool verbose = std::getenv("VEXALO_WATCH_VERBOSE") != nullptr;
    const char* keys_env = std::getenv("VEXALO_WATCH_KEYS");
    bool typing = keys_env != nullptr && *keys_env != '\0' && std::strcmp(keys_env, "0") != 0;

    Display* dpy = XOpenDisplay(nullptr);
    // A request on a window that went away or is not viewable yet is no reason to end the watch.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    if (!dpy) return fail("no X display", 0);
    int damage_event = 0, damage_error = 0;
    if (!XDamageQueryExtension(dpy, &damage_event, &damage_error)) return fail("no DAMAGE extension", 0);
    if (!XShmQueryExtension(dpy)) return fail("no MIT-SHM extension", 0);
    const Window root = DefaultRootWindow(dpy);
    XSelectInput(dpy, root, SubstructureNotifyMask);
    Damage damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
    XSync(dpy, False);

    int out_pipe[2];
    if (pipe(out_pipe) != 0) return fail("no pipe", 0);
    std::fflush(stdout);
    const long long t0 = realtime_ns();
    const pid_t child = fork();
    if (child < 0) return fail("fork failed", 0);
    if (child == 0) {
        setpgid(0, 0);  // the program and its web processes are ended together
        dup2(out_pipe[1], STDOUT_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        setenv("VEXALO_BENCH_T0_NS", std::to_string(t0).c_str(), 1);
        setenv("VEXALO_BENCH_KEEP_OPEN", "1", 1);
        execv(argv[1], argv + 1);
        std::_Exit(127);
    }
    setpgid(child, child);
    auto ms_now = [&] { return static_cast<double>(realtime_ns() - t0) / 1e6; };
    close(out_pipe[1]);
    const int out_fd = out_pipe[0];
    // The program's lines are passed through; its own figure line only says that its page is there,
    // so that a slow start is not taken for a settled screen. Its time is not used.
    std::string pending_out;
    bool page_there = false;
    double page_there_ms = 0;
    auto pass_output = [&] {
        char buf[4096];
        const ssize_t n = read(out_fd, buf, sizeof buf);
        if (n <= 0) return;
        std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
        std::fflush(stdout);
        pending_out.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending_out.find('\n')) != std::string::npos) {
            const std::string line = pending_out.substr(0, nl);
            pending_out.erase(0, nl + 1);
            if (line.rfind("keystroke-ms ", 0) == 0) typing = false;
            if (!page_there &&
                (line.rfind("page-loaded-ms ", 0) == 0 || line.rfind("page-ready-ms ", 0) == 0)) {
                page_there = true;
                page_there_ms = ms_now();
            }
        }
    };

    const int fd = ConnectionNumber(dpy);
    XShmSegmentInfo shm{};
    XImage* image = nullptr;
    int area_x = 0, area_y = 0, area_w = 0, area_h = 0;
    std::vector<Copy> copies;
    double last_change_ms = 0;
    Window mapped = 0;
    double last_key_ms = -1e9;
    const KeyCode key_x = XKeysymToKeycode(dpy, XK_x);
    int xtest_event = 0, xtest_error = 0, xtest_major = 0, xtest_minor = 0;
    if (typing && !XTestQueryExtension(dpy, &xtest_event, &xtest_error, &xtest_major, &xtest_minor)) {
        return fail("no XTEST extension", child);
    }
    // One key press and release into the mapped window, at most every 20 ms. There is no window
    // manager to give a new window the input focus, so the watcher does what one does on map: it
    // sets the focus on the window (a request that comes before the window is viewable fails with
    // BadMatch, which is only a missed key), and moves the pointer over its middle, for the
    // PointerRoot focus the display has until then.
    bool pointer_moved = false;
    auto type_key = [&]() {
        if (!typing || !mapped || ms_now() - last_key_ms < 20) return;
        last_key_ms = ms_now();
        if (!pointer_moved) {
            XTestFakeMotionEvent(dpy, DefaultScreen(dpy), area_x + area_w / 2, area_y + area_h / 2,
                                 CurrentTime);
            pointer_moved = true;
        }
        XSetInputFocus(dpy, mapped, RevertToPointerRoot, CurrentTime);
        XTestFakeKeyEvent(dpy, key_x, True, CurrentTime);
        XTestFakeKeyEvent(dpy, key_x, False, CurrentTime);
        XFlush(dpy);
    };

    auto take_copy = [&]() {
        if (!XShmGetImage(dpy, root, image, area_x, area_y, AllPlanes)) return;
        Copy c{ms_now(), {}};
        c.pixels.reserve(static_cast<std::size_t>(area_w / kStep) * (area_h / kStep));
        for (int y = 0; y < area_h; y += kStep) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
            for (int x = 0; x < area_w; x += kStep) c.pixels.push_back(row[x]);
        }
        const std::size_t settle_limit = static_cast<std::size_t>(kSettleShare * c.pixels.size());
        const std::size_t changed =
            copies.empty() ? c.pixels.size() : differing(copies.back().pixels, c.pixels);
        if (changed <= settle_limit) return;
        if (verbose)
            std::fprintf(stderr, "screen-copy %.1f ms, %zu of %zu sampled pixels changed\n", c.ms, changed,
                         c.pixels.size());
        last_change_ms = c.ms;
        copies.push_back(std::move(c));
    };

    for (;;) {
        const double now = ms_now();
        if (now > timeout_ms)
            return fail(image ? "the screen did not settle in time" : "no window was mapped", child);
        if (image && page_there && copies.size() > 1 &&
            now - std::max(last_change_ms, page_there_ms) > settle_ms)
            break;
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return fail("the program ended before its screen settled", 0);

        bool damaged = false;
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == MapNotify && !image) {
                XWindowAttributes a{};
                if (XGetWindowAttributes(dpy, ev.xmap.window, &a) && a.width >= 600 && a.height >= 400) {
                    mapped = ev.xmap.window;
                    area_x = a.x;
                    area_y = a.y;
                    area_w = a.width;
                    area_h = a.height;
                    Screen* screen = DefaultScreenOfDisplay(dpy);
                    image = XShmCreateImage(dpy, DefaultVisualOfScreen(screen), DefaultDepthOfScreen(screen),
                                            ZPixmap, nullptr, &shm, area_w, area_h);
                    shm.shmid = shmget(IPC_PRIVATE, image->bytes_per_line * image->height, IPC_CREAT | 0600);
                    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
                    shm.readOnly = False;
                    XShmAttach(dpy, &shm);
                    shmctl(shm.shmid, IPC_RMID, nullptr);  // freed once both sides let go
                    damaged = true;
                }
            } else if (ev.type == damage_event + XDamageNotify) {
                damaged = true;
            }
        }
        type_key();
        if (damaged) {
            XDamageSubtract(dpy, damage, None, None);
            if (image) take_copy();
            continue;
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        FD_SET(out_fd, &fds);
        timeval wait{0, typing ? 10000 : 50000};
        const int ready = select(std::max(fd, out_fd) + 1, &fds, nullptr, nullptr, &wait);
        if (ready > 0 && FD_ISSET(out_fd, &fds)) pass_output();
        if (ready == 0 && image) take_copy();
    }

    kill(-child, SIGTERM);
    usleep(100000);
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);

    const auto& settled = copies.back().pixels;
    const std::size_t match_limit = static_cast<std::size_t>(kMatchShare * settled.size());
    std::size_t shown = copies.size() - 1;
    while (shown > 0 && differing(copies[shown - 1].pixels, settled) < match_limit) --shown;
    // The first copy is the area as mapped; a change is a copy that differs from it beyond the caret.
    const std::size_t first_change = copies.size() > 1 ? 1 : 0;
    std::fflush(stdout);
    std::printf("screen-first-change-ms %.1f\n", copies[first_change].ms);
    std::printf("screen-shown-ms %.1f\n", copies[shown].ms);
    std::printf("screen-copies %zu\n", copies.size());
    // A copy as a PPM image (at the copies' half size), to look at.
    auto write_ppm = [&](const std::string& path, const std::vector<std::uint32_t>& pixels) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return;
        std::fprintf(f, "P6\n%d %d\n255\n", (area_w + kStep - 1) / kStep, (area_h + kStep - 1) / kStep);
        for (std::uint32_t p : pixels) {
            const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16),
                                          static_cast<unsigned char>(p >> 8), static_cast<unsigned char>(p)};
            std::fwrite(rgb, 1, 3, f);
        }
        std::fclose(f);
    };
    if (const char* dump = std::getenv("VEXALO_WATCH_DUMP")) write_ppm(dump, settled);
    if (const char* dir = std::getenv("VEXALO_WATCH_DUMP_ALL")) {
        for (std::size_t k = 0; k < copies.size(); ++k) {
            char name[64];
            std::snprintf(name, sizeof name, "/copy-%03zu-%07.1f.ppm", k, copies[k].ms);
            write_ppm(std::string(dir) + name, copies[k].pixels);
            std::fprintf(stderr,
                         "copy %zu at %.1f ms: %zu of %zu sampled pixels differ from the settled screen\n", k,
                         copies[k].ms, differing(copies[k].pixels, settled), settled.size());
        }
    }
    std::fflush(stdout);
    XShmDetach(dpy, &shm);
    XCloseDisplay(dpy);
    return 0;
}

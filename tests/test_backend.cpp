#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zv/backend.h"
#include "zv/log.h"

// The backend is created once per process, so every environment case runs in a
// forked child that has not touched it yet; the parent never creates it.

namespace {

using Env = std::vector<std::pair<std::string, const char*>>;  // null value: unset

void append_line(zv::zv_log_level level, const char* msg, void* user) {
    auto* s = static_cast<std::string*>(user);
    *s += std::to_string(level) + ":" + msg + "\n";
}

// Runs fn in a child with env applied; returns the log lines, then fn's text.
std::string in_child(const Env& env, const std::function<std::string()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        for (const auto& kv : env) {
            if (kv.second) {
                setenv(kv.first.c_str(), kv.second, 1);
            } else {
                unsetenv(kv.first.c_str());
            }
        }
        std::string logged;
        zv::set_log_callback(append_line, &logged);
        const std::string result = fn();
        zv::set_log_callback(nullptr, nullptr);
        const std::string all = logged + "=> " + result;
        ssize_t unused = write(fds[1], all.data(), all.size());
        (void)unused;
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

std::string name_of_backend() { return zv::backend_name(); }

const Env NO_ENV = {{"ZVR_DEVICE", nullptr}, {"ZVR_THREADS", nullptr}, {"ZVR_FLASH_ATTN", nullptr}};

Env with(Env base, const std::string& key, const char* value) {
    for (auto& kv : base) {
        if (kv.first == key) kv.second = value;
    }
    return base;
}

std::string hw_threads() {
    const int hw = static_cast<int>(std::thread::hardware_concurrency());
    return std::to_string(hw > 0 ? hw : 4);
}

using CtxPtr = std::unique_ptr<ggml_context, zv::GgmlCtxDeleter>;

CtxPtr graph_ctx() {
    ggml_init_params params = {64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    return CtxPtr(ggml_init(params));
}

// Doubles four uploaded values through the process graph allocator; reports
// each step and the result.
std::string scale_graph() {
    CtxPtr ctx = graph_ctx();
    ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    ggml_set_input(a);
    ggml_tensor* y = ggml_scale(ctx.get(), a, 2.0f);
    ggml_set_output(y);
    ggml_cgraph* gf = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(gf, y);

    const float in[4] = {1, 2, 3, -4};
    bool called = false;
    const bool ok = zv::compute_graph_with_inputs(gf, [&] {
        called = a->buffer != nullptr;  // storage exists when inputs are set
        ggml_backend_tensor_set(a, in, 0, sizeof(in));
    });
    std::vector<float> result;
    const bool read = zv::read_tensor_f32(y, &result);
    std::string s = std::string(ok ? "ok" : "fail") + (called ? " called" : " not-called") + (read ? " read" : "");
    for (float v : result) s += " " + std::to_string(static_cast<int>(v));
    // An empty callable still allocates and computes.
    s += zv::compute_graph_with_inputs(gf, nullptr) ? " empty-ok" : " empty-fail";
    return s;
}

TEST(Backend, DeviceChoice) {
    const std::string normal = "2:CPU threads: " + hw_threads() + "\n2:backend: CPU\n=> CPU";
    const std::string warn_metal =
        "1:backend: ZVR_DEVICE=Metal requested but no matching device registered \xe2\x80\x94 falling back\n";
    const std::string warn_vulkan =
        "1:backend: ZVR_DEVICE=vulkan  requested but no matching device registered \xe2\x80\x94 falling back\n";
    struct Case {
        const char* device;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, normal},                  // unset: ggml's best backend, no warning
        {"", normal},                       // empty counts as unset
        {"CpU", normal},                    // cpu in any case, no name search
        {"cp", normal},                     // substring of the lower-cased device name
        {"Metal", warn_metal + normal},     // alias without any GPU device
        {"vulkan ", warn_vulkan + normal},  // not an alias: the blank counts
        {"nosuchdevice",
         "1:backend: ZVR_DEVICE=nosuchdevice requested but no matching device registered "
         "\xe2\x80\x94 falling back\n" +
             normal},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(in_child(with(NO_ENV, "ZVR_DEVICE", c.device), name_of_backend), c.expected)
            << "ZVR_DEVICE=" << (c.device ? c.device : "(unset)");
    }
}

TEST(Backend, ThreadCountFromEnvironment) {
    const std::pair<const char*, std::string> cases[] = {
        {"3", "3"},           {"8x", "8"},           {"0", hw_threads()},
        {"-2", hw_threads()}, {"abc", hw_threads()}, {nullptr, hw_threads()},
    };
    for (const auto& c : cases) {
        const std::string out = in_child(with(NO_ENV, "ZVR_THREADS", c.first), name_of_backend);
        EXPECT_EQ(out, "2:CPU threads: " + c.second + "\n2:backend: CPU\n=> CPU")
            << "ZVR_THREADS=" << (c.first ? c.first : "(unset)");
    }
}

TEST(Backend, ThreadCountAboveGgmlLimitIsCappedAndComputes) {
    // 100000 threads once crashed in the OpenMP runtime on the first graph.
    const std::string out = in_child(with(NO_ENV, "ZVR_THREADS", "100000"), scale_graph);
    EXPECT_EQ(out.substr(0, out.find("=> ")),
              "1:backend: 100000 CPU threads requested; ggml runs at most 512\n2:CPU threads: 512\n2:backend: CPU\n");
    EXPECT_NE(out.find("=> ok called read 2 4 6 -8 empty-ok"), std::string::npos) << out;
}

TEST(Backend, FlashAttentionProbeSwitch) {
    auto probe = [] { return std::string(zv::backend_supports_flash_attn() ? "yes" : "no"); };
    for (const char* off : {"0", "FALSE", "Off"}) {
        EXPECT_EQ(in_child(with(NO_ENV, "ZVR_FLASH_ATTN", off), probe),
                  std::string("2:backend: flash-attn disabled via ZVR_FLASH_ATTN=") + off + "\n=> no")
            << off;
    }
    for (const char* on : {" 0", "no", "1", "", static_cast<const char*>(nullptr)}) {
        const std::string out = in_child(with(NO_ENV, "ZVR_FLASH_ATTN", on), probe);
        // The probe creates the backend first, then reports on it.
        EXPECT_NE(out.find("2:backend: CPU\n2:backend: flash-attn "), std::string::npos) << out;
        EXPECT_NE(out.find(" on CPU\n=> "), std::string::npos) << out;
    }
}

TEST(Backend, ComputeGraphUploadsInputsBetweenAllocationAndCompute) {
    const std::string out = in_child(NO_ENV, scale_graph);
    EXPECT_NE(out.find("=> ok called read 2 4 6 -8 empty-ok"), std::string::npos) << out;
}

TEST(Backend, ReadTensorRefusesWrongTypeAndNullOutput) {
    CtxPtr ctx = graph_ctx();
    ggml_tensor* i32 = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 4);
    ggml_tensor* f32 = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    std::vector<float> f = {9.0f};
    std::vector<int32_t> i = {9};
    EXPECT_FALSE(zv::read_tensor_f32(i32, &f));
    EXPECT_FALSE(zv::read_tensor_f32(f32, nullptr));
    EXPECT_FALSE(zv::read_tensor_f32(nullptr, &f));
    EXPECT_FALSE(zv::read_tensor_i32(f32, &i));
    EXPECT_EQ(f, std::vector<float>{9.0f});
    EXPECT_EQ(i, std::vector<int32_t>{9});
}

// A weight of no bytes in a file of no bytes has no buffer; copying its nothing
// must not reach ggml, which asserts the buffer first. Bytes that are there pass
// through at their offset.
TEST(Backend, TensorBytesOfNoElementsNeedNoBuffer) {
    CtxPtr ctx = graph_ctx();
    ggml_tensor* empty = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 0, 201);
    ggml_tensor* full = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    ggml_tensor* alone = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_I32, 0);
    ASSERT_EQ(empty->buffer, nullptr);
    zv::read_tensor_bytes(empty, nullptr, 0, 0);
    zv::write_tensor_bytes(empty, nullptr, 0, 0);
    std::vector<float> f = {9.0f};
    std::vector<int32_t> i = {9};
    EXPECT_TRUE(zv::read_tensor_f32(empty, &f));
    EXPECT_TRUE(zv::read_tensor_i32(alone, &i));
    EXPECT_TRUE(f.empty());
    EXPECT_TRUE(i.empty());

    // the backend is never created in this process: a plain CPU buffer holds them
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), ggml_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    ASSERT_NE(full->buffer, nullptr);
    const float zeros[4] = {};
    const float two[2] = {5.0f, -6.0f};
    zv::write_tensor_bytes(full, zeros, 0, sizeof(zeros));
    zv::write_tensor_bytes(full, two, sizeof(float), sizeof(two));
    float back[2] = {};
    zv::read_tensor_bytes(full, back, 2 * sizeof(float), sizeof(back));
    EXPECT_EQ(back[0], -6.0f);
    EXPECT_EQ(back[1], 0.0f);
    ASSERT_TRUE(zv::read_tensor_f32(full, &f));
    EXPECT_EQ(f, (std::vector<float>{0.0f, 5.0f, -6.0f, 0.0f}));
    ggml_backend_buffer_free(buf);
}

}  // namespace

#include "zv/gguf_check.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ggml.h"

namespace zv {

namespace {

// Far beyond any model of ours (dozens of keys, under a thousand tensors), and low enough
// that ggml's pairwise search for duplicates among them stays well under a second.
constexpr int64_t MAX_KEYS = 4096;
constexpr int64_t MAX_TENSORS = 4096;
// Keys are dotted names; ggml would allocate whatever length the file claims.
constexpr uint64_t MAX_KEY_LENGTH = 4096;
// ggml keeps each string of an array as an object four times the size of its
// shortest form in the file; a tokenizer's tokens and merges are a few hundred
// thousand of them.
constexpr uint64_t MAX_STRINGS = 1 << 20;

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// Sequential reads that never pass the end of the file.
class BoundedReader {
public:
    BoundedReader(FILE* f, uint64_t size) : f_(f), left_(size) {}

    bool bytes(void* dst, uint64_t n) {
        if (n > left_ || fread(dst, 1, n, f_) != n) return false;
        left_ -= n;
        return true;
    }
    template <typename T>
    bool value(T* v) {
        return bytes(v, sizeof(T));
    }
    bool skip(uint64_t n) {
        if (n > left_) return false;
        // short skips read through the stdio buffer, which a seek would drop
        char scratch[4096];
        const bool ok =
            n <= sizeof(scratch) ? fread(scratch, 1, n, f_) == n : fseeko(f_, static_cast<off_t>(n), SEEK_CUR) == 0;
        if (ok) left_ -= n;
        return ok;
    }
    uint64_t left() const { return left_; }

private:
    FILE* f_;
    uint64_t left_;
};

// How a walk stops: not at all, where ggml's reader fails cleanly by itself (the
// file is cut short or malformed in a way it reports), or with a problem of ours.
enum class Step { GO, LEAVE, REFUSE };

std::string type_name(int32_t type) {
    if (type < 0 || type >= GGUF_TYPE_COUNT) return "type " + std::to_string(type);
    return gguf_type_name(static_cast<gguf_type>(type));
}

Step skip_string(BoundedReader& r) {
    uint64_t len = 0;
    return r.value(&len) && r.skip(len) ? Step::GO : Step::LEAVE;
}

Step skip_values(BoundedReader& r, int32_t type, uint64_t n) {
    if (type == GGUF_TYPE_STRING) {
        // each string takes at least its 8-byte length, so this ends with the file
        for (uint64_t i = 0; i < n; ++i) {
            if (skip_string(r) != Step::GO) return Step::LEAVE;
        }
        return Step::GO;
    }
    const uint64_t size = gguf_scalar_size(type);
    if (size == 0 || n > r.left() / size) return Step::LEAVE;
    return r.skip(n * size) ? Step::GO : Step::LEAVE;
}

// general.alignment: ggml's reader takes it as a u32 and aborts on any other type.
Step check_alignment(BoundedReader& r, int32_t type, std::string* problem) {
    if (type != GGUF_TYPE_UINT32) {
        *problem = "general.alignment is " + (type == GGUF_TYPE_ARRAY ? std::string("an array") : type_name(type)) +
                   ", not u32";
        return Step::REFUSE;
    }
    uint32_t alignment = 0;
    if (!r.value(&alignment)) return Step::LEAVE;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        *problem = "general.alignment " + std::to_string(alignment) + " is not a power of two";
        return Step::REFUSE;
    }
    return Step::GO;
}

// strings_left: how many strings the arrays of the keys still to come may hold.
Step walk_key_value(BoundedReader& r, int64_t i, uint64_t* strings_left, std::string* problem) {
    uint64_t len = 0;
    if (!r.value(&len)) return Step::LEAVE;
    if (len > MAX_KEY_LENGTH) {
        *problem = "key " + std::to_string(i) + " is " + std::to_string(len) + " bytes long";
        return Step::REFUSE;
    }
    std::string key(len, '\0');
    int32_t type = -1;
    if (!r.bytes(&key[0], len) || !r.value(&type)) return Step::LEAVE;
    // ggml looks keys up, and copies them, as C strings: up to the first NUL
    const char* c_key = key.c_str();
    if (c_key[0] == '\0') {
        *problem = "key " + std::to_string(i) + " is empty";
        return Step::REFUSE;
    }
    if (strcmp(c_key, GGUF_KEY_GENERAL_ALIGNMENT) == 0) return check_alignment(r, type, problem);
    if (type != GGUF_TYPE_ARRAY) return skip_values(r, type, 1);

    int32_t element = -1;
    uint64_t n = 0;
    if (!r.value(&element) || !r.value(&n)) return Step::LEAVE;
    if (element == GGUF_TYPE_STRING && n > *strings_left) {
        *problem = "the string arrays up to key '" + std::string(c_key) + "' hold more than the " +
                   std::to_string(MAX_STRINGS) + " strings allowed";
        return Step::REFUSE;
    }
    if (element == GGUF_TYPE_STRING) *strings_left -= n;
    return skip_values(r, element, n);
}

Step walk_tensor_info(BoundedReader& r, std::string* problem) {
    uint64_t len = 0;
    if (!r.value(&len) || len >= GGML_MAX_NAME) return Step::LEAVE;
    char name[GGML_MAX_NAME] = {};
    uint32_t n_dims = 0;
    if (!r.bytes(name, len) || !r.value(&n_dims) || n_dims > GGML_MAX_DIMS) return Step::LEAVE;
    for (uint32_t d = 0; d < n_dims; ++d) {
        int64_t ne = 0;
        if (!r.value(&ne) || ne < 0) return Step::LEAVE;
        // ggml's reader divides by every extent but the first; a tensor of no
        // elements along its first one is merely empty
        if (ne == 0 && d > 0) {
            *problem = "tensor '" + std::string(name) + "' has a dimension of 0";
            return Step::REFUSE;
        }
    }
    int32_t type = -1;
    uint64_t offset = 0;
    return r.value(&type) && r.value(&offset) ? Step::GO : Step::LEAVE;
}

std::string count_problem(int64_t n, int64_t max, const char* what) {
    return "declares " + std::to_string(n) + " " + what + ", more than the " + std::to_string(max) + " allowed";
}

Step walk(BoundedReader& r, std::string* problem) {
    char magic[4] = {};
    uint32_t version = 0;
    int64_t n_tensors = 0;
    int64_t n_kv = 0;
    if (!r.bytes(magic, 4) || memcmp(magic, GGUF_MAGIC, 4) != 0) return Step::LEAVE;
    if (!r.value(&version) || version < 2 || version > GGUF_VERSION) return Step::LEAVE;
    if (!r.value(&n_tensors) || !r.value(&n_kv) || n_tensors < 0 || n_kv < 0) return Step::LEAVE;
    if (n_kv > MAX_KEYS || n_tensors > MAX_TENSORS) {
        *problem =
            n_kv > MAX_KEYS ? count_problem(n_kv, MAX_KEYS, "keys") : count_problem(n_tensors, MAX_TENSORS, "tensors");
        return Step::REFUSE;
    }

    uint64_t strings_left = MAX_STRINGS;
    for (int64_t i = 0; i < n_kv; ++i) {
        const Step s = walk_key_value(r, i, &strings_left, problem);
        if (s != Step::GO) return s;
    }
    for (int64_t i = 0; i < n_tensors; ++i) {
        const Step s = walk_tensor_info(r, problem);
        if (s != Step::GO) return s;
    }
    return Step::GO;
}

}  // namespace

std::string gguf_header_problem(const std::string& path) {
    std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "rb"));
    struct stat st;
    if (!f || fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    BoundedReader r(f.get(), static_cast<uint64_t>(st.st_size));
    std::string problem;
    return walk(r, &problem) == Step::REFUSE ? problem : "";
}

int64_t gguf_first_tensor_outside(const gguf_context* gguf, uint64_t file_size) {
    const uint64_t base = gguf_get_data_offset(gguf);
    const int64_t n = gguf_get_n_tensors(gguf);
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t offset = gguf_get_tensor_offset(gguf, i);
        const uint64_t size = gguf_get_tensor_size(gguf, i);
        if (base > file_size || offset > file_size - base || size > file_size - base - offset) return i;
    }
    return -1;
}

uint64_t gguf_scalar_size(int32_t type) {
    switch (type) {
        case GGUF_TYPE_UINT8:
        case GGUF_TYPE_INT8:
        case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16:
        case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT32:
        case GGUF_TYPE_INT32:
        case GGUF_TYPE_FLOAT32: return 4;
        case GGUF_TYPE_UINT64:
        case GGUF_TYPE_INT64:
        case GGUF_TYPE_FLOAT64: return 8;
        default: return 0;
    }
}

}  // namespace zv

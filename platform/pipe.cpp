#include "platform/pipe.h"

// The parts of a pipe end that do not depend on the OS; closing and I/O live in pipe_<platform>.cpp.
namespace platform {

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}

NativeHandle PipeEnd::release() noexcept {
    NativeHandle h = handle_;
    handle_ = invalid_handle;
    return h;
}

}  // namespace platform

// The application API: each export forwards to the driver operation of the same name with
// the suffix X. Write, read and MICR read raise the calling thread's priority around it.
#include "prtapi.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "prtlink.h"

namespace {

// For the life of the object the calling thread's nice value is -20, where the process may
// lower it; then exactly what it was. On Linux PRIO_PROCESS with a thread id addresses that
// one thread. Failures leave the value as it is and are not reported: the driver call runs
// either way. errno is left as the caller had it.
class RaisedPriority {
  public:
    RaisedPriority() : tid_(gettid()) {
        const int saved_errno = errno;
        errno = 0;
        before_ = getpriority(PRIO_PROCESS, static_cast<id_t>(tid_));
        known_ = !(before_ == -1 && errno != 0);
        if (known_) setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), -20);
        errno = saved_errno;
    }
    ~RaisedPriority() {
        if (!known_) return;
        const int saved_errno = errno;
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid_), before_);
        errno = saved_errno;
    }
    RaisedPriority(const RaisedPriority&) = delete;
    RaisedPriority& operator=(const RaisedPriority&) = delete;

  private:
    pid_t tid_;
    int before_ = 0;
    bool known_ = false;
};

}  // namespace

extern "C" {

PRTAPI_API uint16_t PrtOpenDevice(uint32_t* handle, uint32_t printer_id, int32_t time_out_ms) {
    return PrtOpenDeviceX(handle, printer_id, time_out_ms);
}

PRTAPI_API uint16_t PrtOpenDeviceParms(uint32_t* handle, uint32_t printer_id, int32_t time_out_ms,
                                       uint32_t com_port, uint32_t baud_rate, uint32_t stop_bits,
                                       uint32_t code_page) {
    return PrtOpenDeviceParmsX(handle, printer_id, time_out_ms, com_port, baud_rate, stop_bits,
                               code_page);
}

PRTAPI_API uint16_t PrtCloseDevice(uint32_t handle) {
    return PrtCloseDeviceX(handle);
}

PRTAPI_API uint16_t PrtSetCTSLine(uint32_t mode) {
    return PrtSetCTSLineX(mode);
}

PRTAPI_API uint16_t PrtBeginTrans(uint32_t handle, uint32_t mode) {
    return PrtBeginTransX(handle, mode);
}

PRTAPI_API uint16_t PrtEndTrans(uint32_t handle) {
    return PrtEndTransX(handle);
}

PRTAPI_API uint16_t PrtResetDriver(uint32_t handle) {
    return PrtResetDriverX(handle);
}

PRTAPI_API uint16_t PrtDeviceStatus(uint32_t handle, uint32_t component, uint32_t time_out_ms,
                                    uint16_t* record, uint16_t* length) {
    return PrtDeviceStatusX(handle, component, time_out_ms, record, length);
}

PRTAPI_API uint16_t PrtWriteDevice(uint32_t handle, uint32_t component, const uint8_t* data,
                                   uint16_t* length) {
    RaisedPriority raised;
    return PrtWriteDeviceX(handle, component, data, length);
}

PRTAPI_API uint16_t PrtReadDevice(uint32_t handle, uint32_t component, uint8_t* buffer,
                                  uint16_t* length) {
    RaisedPriority raised;
    return PrtReadDeviceX(handle, component, buffer, length);
}

PRTAPI_API uint16_t PrtReqMicrDevice(uint32_t handle, uint32_t option, uint8_t* buffer,
                                     uint16_t* length) {
    RaisedPriority raised;
    return PrtReqMicrDeviceX(handle, option, buffer, length);
}

PRTAPI_API uint16_t PrtGetEnvVars(uint32_t handle, uint32_t component, uint16_t* output,
                                  uint32_t variable) {
    return PrtGetEnvVarsX(handle, component, output, variable);
}

PRTAPI_API uint16_t PrtSetEnvVars(uint32_t handle, const uint16_t* value, uint32_t variable) {
    return PrtSetEnvVarsX(handle, value, variable);
}

PRTAPI_API uint16_t PrtGetCP(uint32_t handle, uint16_t* code_page_and_state) {
    return PrtGetCPX(handle, code_page_and_state);
}

PRTAPI_API uint16_t PrtSetCP(uint32_t handle, uint32_t code_page, uint32_t cp_mode) {
    return PrtSetCPX(handle, code_page, cp_mode);
}

}  // extern "C"

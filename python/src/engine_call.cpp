/*
 * Engine calls that Ctrl-C stops. Python runs a signal's handler only on the
 * main thread and only between bytecodes, so a call that holds the main
 * thread for seconds would raise KeyboardInterrupt only when it returns.
 * Here a long call runs on a thread of its own while the main thread waits
 * for it, looking for signals every 50 ms; when a handler raises, the call
 * is cancelled (vk_cancel), waited for and the exception propagates.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "engine_pool.h"

namespace py = pybind11;

namespace {

/* Calls smaller than this end within milliseconds: run in place, without a thread's start and join. */
constexpr int64_t threaded_from = int64_t{1} << 17;
constexpr auto signal_poll = std::chrono::milliseconds(50);
/* After a signal: a cancel made before the call claimed its engine is lost, so it is made again until the call returns. */
constexpr auto cancel_again = std::chrono::milliseconds(2);

unsigned long main_thread = 0;

} // namespace

void remember_main_thread()
{
    main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

int32_t call_engine(vk_engine *engine, int64_t work, std::initializer_list<output_bytes> outputs,
                    const std::function<int32_t()> &call)
{
    /* Signals reach only the main thread: elsewhere nothing could be seen to stop for. */
    if (work < threaded_from || PyThread_get_thread_ident() != main_thread) {
        py::gil_scoped_release free_threads;
        return call();
    }
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    int32_t result = 0;
    std::thread worker;
    try {
        worker = std::thread([&] {
            const int32_t r = call();
            std::lock_guard<std::mutex> hold(lock);
            result = r;
            done = true;
            finished.notify_one();
        });
    } catch (const std::system_error &) {
        py::gil_scoped_release free_threads;
        return call();
    }
    std::optional<py::error_already_set> raised;
    for (;;) {
        {
            py::gil_scoped_release free_threads;
            std::unique_lock<std::mutex> hold(lock);
            if (finished.wait_for(hold, raised ? cancel_again : signal_poll, [&] { return done; }))
                break;
        }
        if (raised)
            vk_cancel(engine);
        else if (PyErr_CheckSignals() != 0) {
            raised.emplace(); /* takes the handler's exception, to be raised once the call is back */
            vk_cancel(engine);
        }
    }
    worker.join();
    if (raised) {
        /* The call may have finished before the cancel: what it wrote is not a result now. */
        if (result >= 0)
            for (const output_bytes &out : outputs)
                std::memset(out.data, 0, out.bytes);
        throw *raised;
    }
    /* Only this file cancels the module's engines, never without a signal: a VK_ECANCELED
       here is still reported as the interrupt it was (engine_result). */
    return result;
}

int32_t engine_result(int32_t result, std::initializer_list<refusal> checks, const char *otherwise)
{
    switch (result) {
    case VK_ENOMEM:
        throw std::bad_alloc();
    case VK_EBUSY:
        /* Each entry leases an engine of its own: another call on it is a fault of this module. */
        throw std::runtime_error("internal: the engine is already in a call on another thread");
    case VK_ECANCELED:
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    case VK_EARG:
        for (const refusal &check : checks)
            if (check.fails)
                throw py::value_error(check.message);
        throw py::value_error(otherwise);
    default:
        if (result < 0)
            throw std::runtime_error("internal: the engine failed with code " + std::to_string(result));
        return result;
    }
}

int32_t grouping_result(int32_t result, int32_t eps, int32_t threads, const char *otherwise)
{
    return engine_result(result,
                         {{eps < 1, "eps must be at least 1, got " + std::to_string(eps)},
                          {threads < 0, "threads must be at least 0, got " + std::to_string(threads)}},
                         otherwise);
}

py::array_t<uint8_t> record_bytes(const void *records, int32_t count, size_t record_size)
{
    const size_t bytes = records != nullptr && count > 0 ? static_cast<size_t>(count) * record_size : 0;
    py::array_t<uint8_t> raw(static_cast<py::ssize_t>(bytes));
    if (bytes > 0) {
        uint8_t *to = raw.mutable_data();
        py::gil_scoped_release free_threads;
        std::memcpy(to, records, bytes);
    }
    return raw;
}

// tovra._core: the extension module, its console and Ctrl-C plumbing, and error mapping.
#include "bindings.h"

#include <c10/util/Exception.h>

#include <stdexcept>

#include "tovra/runtime/cpu_allocator.h"
#include "tovra/utils/display.h"
#include "tovra/utils/file_error.h"
#include "tovra/utils/interrupt.h"
#include "tovra/version.h"

namespace tovra::python {
namespace {

// Printed text goes to sys.stdout / sys.stderr, so that it shows in a notebook and in
// Python's own redirections. Called from C++ with or without the GIL.
void write_to(const char* stream, const std::string& text) {
  py::gil_scoped_acquire gil;
  py::object out = py::module_::import("sys").attr(stream);
  if (out.is_none()) return;
  out.attr("write")(text);
  out.attr("flush")();
}

// Between epochs and batches: Python runs its signal handlers here; Ctrl-C becomes a C++
// exception that unwinds the library and turns into KeyboardInterrupt at the border.
void check_signals() {
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() == 0) return;
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    PyErr_Clear();
    throw utils::Interrupted();
  }
  throw py::error_already_set();
}

}  // namespace
}  // namespace tovra::python

PYBIND11_MODULE(_core, m) {
  namespace py = pybind11;
  using namespace tovra;
  m.doc() = "tovra's C++ core; use the tovra package, which names and documents everything.";
  m.attr("__version__") = kVersion;

  // PyTorch's CPU allocator stays the process's own: tovra's caching allocator is installed
  // only when asked for (tovra.use_caching_allocator), as the tovra command does at its start.
  utils::set_output_sinks([](const std::string& text) { python::write_to("stdout", text); },
                          [](const std::string& text) { python::write_to("stderr", text); });
  utils::set_interrupt_check(python::check_signals);

  // C++ errors as Python's: files that are missing, folders or not readable
  // (FileNotFoundError, IsADirectoryError, PermissionError), value errors, missing keys, type
  // and index errors, the rest RuntimeError, all with the library's own message (LibTorch's
  // without its backtrace).
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const utils::Interrupted&) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const utils::FileError& e) {
      using Kind = utils::FileError::Kind;
      PyErr_SetString(e.kind() == Kind::kMissing  ? PyExc_FileNotFoundError
                      : e.kind() == Kind::kFolder ? PyExc_IsADirectoryError
                                                  : PyExc_PermissionError,
                      e.what());
    } catch (const c10::ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what_without_backtrace());
    } catch (const c10::TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what_without_backtrace());
    } catch (const c10::IndexError& e) {
      PyErr_SetString(PyExc_IndexError, e.what_without_backtrace());
    } catch (const c10::Error& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what_without_backtrace());
    } catch (const std::out_of_range& e) {
      PyErr_SetString(PyExc_KeyError, e.what());
    }
  });

  m.def("_set_live_output", &utils::set_live_output, py::arg("live"));
  m.def("_set_color_enabled", &utils::set_color_enabled, py::arg("enabled"));
  m.def("set_threads", &runtime::set_compute_threads, py::arg("threads"),
        "Sets LibTorch's compute threads (Python's torch sees the same setting) and keeps "
        "OpenBLAS's own pool at one thread.");
  m.def("release_cached_cpu_memory", &runtime::release_cached_cpu_memory,
        "Returns the memory the caching CPU allocator keeps for reuse to the system.");
  m.def("install_caching_cpu_allocator", &runtime::install_caching_cpu_allocator, py::arg("cache_limit_bytes") = 0,
        "Makes tovra's caching allocator LibTorch's CPU allocator (once; later calls do nothing).");
  m.def("caching_cpu_allocator_installed", &runtime::caching_cpu_allocator_installed);
  m.def("cpu_allocator_stats", [] {
    const auto s = runtime::cpu_allocator_stats();
    py::dict d;
    d["live_bytes"] = s.live_bytes;
    d["cached_bytes"] = s.cached_bytes;
    d["peak_bytes"] = s.peak_bytes;
    d["hits"] = s.hits;
    d["misses"] = s.misses;
    return d;
  });

  python::bind_modules(m);
  python::bind_trainer(m);
  python::bind_pipeline(m);
  python::bind_cli(m);
}

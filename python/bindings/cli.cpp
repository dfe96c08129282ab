// The dispatcher and the runners, for `python3 -m tovra` and the runner modules.
#include "bindings.h"
#include "tovra/cli.h"
#include "tovra/cli/runners.h"
#include "tovra/runtime/workers.h"

namespace tovra::python {

void bind_cli(py::module_& root) {
  py::module_ m = root.def_submodule("cli", "the tovra command");
  using Runner = int (*)(const std::vector<std::string>&);
  m.def("main", static_cast<int (*)(const std::vector<std::string>&)>(&cli::main), py::arg("argv"),
        py::call_guard<py::gil_scoped_release>());
  const std::pair<const char*, Runner> runners[] = {{"run_train", &cli::commands::run_train},
                                                    {"run_train_rssp", &cli::commands::run_train_rssp},
                                                    {"run_predict", &cli::commands::run_predict},
                                                    {"run_visualize", &cli::commands::run_visualize}};
  // `--workers N` starts N − 1 more processes of the command that runs: from Python, this
  // interpreter with `-m tovra` (tovra/cli.py).
  m.def("_set_worker_command", &runtime::set_worker_command, py::arg("argv"));
  for (const auto& [name, runner] : runners) {
    m.def(name, runner, py::arg("argv"), py::call_guard<py::gil_scoped_release>());
  }
}

}  // namespace tovra::python

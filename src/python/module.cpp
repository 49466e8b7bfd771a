// The extension module zelvic_core_ext.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(zelvic_core_ext, m) {
  m.doc() = "Routes prompt embeddings to the LLM that best trades expected error against price";
  m.attr("__version__") = "0.1.11";
}

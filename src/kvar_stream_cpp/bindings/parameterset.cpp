// Python class of a parameter set: made from an identifier packet, flushed to
// pyarrow tables.
#include "parameterset.h"

#include "python_bindings.h"

void init_parameterset(nb::module_ &m) {
  // Both routes to a set take the parameter map as a shared_ptr, so one map can serve several sets
  // and Python at the same time.
  nb::class_<ParameterSet>(m, "ParameterSet", "Manages a set of streaming parameters")
      .def(nb::init<uint16_t, uint32_t, std::shared_ptr<ParameterMapDescriptor>>(),
           nb::arg("identifier"), nb::arg("definition_identifier"), nb::arg("type_descriptors"),
           "Create a new ParameterSet with the given identifier and type descriptors.")
      .def_static(
          "from_identifier_data",
          [](const nb::bytes &data, std::shared_ptr<ParameterMapDescriptor> type_descriptors) {
            // The pointer looks straight into the Python bytes object, which is guaranteed to live
            // only for this call. The size goes with it because packet bytes may include zeros, so
            // no terminator could mark the end.
            return ParameterSet::from_identifier_data(static_cast<const uint8_t *>(data.data()),
                                                      data.size(), std::move(type_descriptors));
          },
          nb::arg("data"), nb::arg("type_descriptors"),
          "Create a new ParameterSet from identifier data.")
      .def("flush_to_arrow_table", &ParameterSet::flush_to_arrow_table,
           "Creates an Arrow table from the data in the parameters and clears them.");
}

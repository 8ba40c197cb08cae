#include "config.h"

#include <stdexcept>

#include "value_types.h"

void validate(const EngineConfig &config) {
  for (const auto &[id, parameter] : config.parameters) {
    if (id != parameter.id) {
      throw std::invalid_argument("parameter " + std::to_string(parameter.id) + " is filed under " +
                                  std::to_string(id));
    }
    // Every column of a known value type, within its parameter's bytes: the
    // rows are copied from the payload at these places without another look.
    const std::string where = "parameter " + parameter.name + " (id " + std::to_string(id) + ", " +
                              std::to_string(parameter.size) + " bytes): column ";
    for (const ColumnSpec &column : parameter.columns) {
      const ValueType *type = find_value_type(column.type);
      if (type == nullptr || type->size == 0) {
        throw std::invalid_argument(where + column.name + " has no known type: " + column.type);
      }
      if (column.offset > parameter.size || type->size > parameter.size - column.offset) {
        throw std::invalid_argument(where + column.name + " (" + column.type + ", " +
                                    std::to_string(type->size) + " bytes at offset " +
                                    std::to_string(column.offset) + ") lies outside it");
      }
    }
  }
}

#include "config.h"

#include <stdexcept>

#include "value_types.h"

void validate(const EngineConfig &config) {
  for (const auto &[id, parameter] : config.parameters) {
    if (id != parameter.id) {
      throw std::invalid_argument("parameter " + std::to_string(parameter.id) + " is filed under " +
                                  std::to_string(id));
    }
    for (const ColumnSpec &column : parameter.columns) {
      const ValueType *type = find_value_type(column.type);
      if (type == nullptr || type->size == 0) {
        throw std::invalid_argument("column " + column.name + ": unknown value type '" +
                                    column.type + "'");
      }
      if (column.offset > parameter.size || type->size > parameter.size - column.offset) {
        throw std::invalid_argument("column " + column.name + " does not fit the " +
                                    std::to_string(parameter.size) + " bytes of parameter " +
                                    parameter.name);
      }
    }
  }
}

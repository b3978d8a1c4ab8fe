// The interned names that more than one part of the module uses: one home, one
// meaning each.
#pragma once

#include "support/py.hpp"

namespace torvex::names {

// Methods
// (items is defined beside for_each_item in support/py.hpp)
inline const Interned replace("replace"), values("values"), close("close");

// Module globals (the builtins that steps call by name: support/builtins.hpp)
inline const Interned config("config"), time("time"), np("np"), execjs("execjs"), MSSQL("MSSQL");

// Levels of the plant hierarchy, also the keyword names of getScore
inline const Interned unit("unit"), system("system"), subsystem("subsystem"), type("type");

// The database connection: MSSQL's parameters and attributes
inline const Interned host("host"), user("user"), pwd("pwd"), database("database");

}  // namespace torvex::names

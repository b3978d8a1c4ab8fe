// The functions each group of the module defines, and the built-in script.
#pragma once

#include "module/function.hpp"

namespace torvex {

// HealthyScoringSystem, in the order of definition
extern const FunctionDef engine_init;
extern const FunctionDef engine_indexMap;
extern const FunctionDef engine_getInputDate;
extern const FunctionDef engine_Scoring;
extern const FunctionDef engine_Conditioning;
extern const FunctionDef engine_weightedSumScoring;
extern const FunctionDef engine_getScore;
extern const FunctionDef engine_outputScore;

// MSSQL, in the order of definition
extern const FunctionDef mssql_init;
extern const FunctionDef mssql_GetConnect;
extern const FunctionDef mssql_ExecQuery;
extern const FunctionDef mssql_ExecNonQuery;

extern const FunctionDef get_now_data_def;

// One complete scoring pass, run when the module is the main program.
void run_script(const Globals& g);

}  // namespace torvex

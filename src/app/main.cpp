/*
 * Hands the argument list to runProgram and ends the process with the status it returns.
 */
#include "app/app.h"

int main(int argc, char** argv) { fm::sys::exitProcess(fm::app::runProgram(argc, argv)); }

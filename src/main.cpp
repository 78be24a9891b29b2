/*
 * Passes the command line on unchanged; Execute's return value becomes the exit status.
 */
#include "cmd/cmd.h"

int main(int argc, char** argv) { return tarnwick::cmd::Execute(argc, argv); }

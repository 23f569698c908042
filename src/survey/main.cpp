/*
 * Runs the survey on the arguments and exits with its result.
 */
#include "survey/survey.h"

int main(int argc, char** argv) { return korven::survey::Main(argc, argv); }

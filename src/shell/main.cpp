#include "shell/driver.h"

int main(int argc, char** argv) { korven::RunDriver(argc, argv); }

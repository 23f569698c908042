// modcompare BEFORE AFTER: says whether two modules play the same in
// libopenmpt and libxmp, and if not, what differs. Exit 0 when equivalent,
// 1 when they differ, 2 when the original cannot be checked.
#include <cstdio>
#include <exception>

#include "support/oracle.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: modcompare BEFORE AFTER\n");
        return 2;
    }
    try {
        oracle::Verdict verdict = oracle::Equivalent(fixture::Load(argv[1]), fixture::Load(argv[2]));
        std::printf("%s%s", verdict.equivalent ? "equivalent\n" : verdict.checkable ? "different\n" : "",
                    verdict.report.c_str());
        return verdict.equivalent ? 0 : verdict.checkable ? 1 : 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "modcompare: %s\n", error.what());
        return 2;
    }
}

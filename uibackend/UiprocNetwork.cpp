#include "UiprocNetwork.h"

#include <cstdio>

UiprocNetwork::UiprocNetwork() : QObject(nullptr) {
    printf("UiprocNetwork (placeholder)\n");
    fflush(stdout);
}

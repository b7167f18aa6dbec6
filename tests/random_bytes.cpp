// random_bytes SEED COUNT: COUNT bytes from a generator seeded with SEED, so
// that a test's random input can be made again from the seed it printed.
#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char *argv[])
{
    if (argc != 3) {
        fprintf(stderr, "usage: random_bytes SEED COUNT\n");
        return 2;
    }
    std::mt19937 generator(static_cast<unsigned>(strtoul(argv[1], nullptr, 10)));
    for (long n = atol(argv[2]); n > 0; n--)
        putchar(static_cast<int>(generator() & 0xff));
    return fclose(stdout) == 0 ? 0 : 1;
}

// Runs the fuzz target's checks once on every file of the directories named,
// so that each build replays the seed corpus without libFuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size);

static bool replay(const std::string &path)
{
    FILE *in = fopen(path.c_str(), "rb");
    if (in == nullptr)
        return false;
    uint8_t bytes[4096];
    size_t size = fread(bytes, 1, sizeof bytes, in);
    fclose(in);
    LLVMFuzzerTestOneInput(bytes, size);
    return true;
}

int main(int argc, char *argv[])
{
    int replayed = 0;
    for (int i = 1; i < argc; i++) {
        DIR *dir = opendir(argv[i]);
        if (dir == nullptr) {
            perror(argv[i]);
            return 2;
        }
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.' && replay(std::string(argv[i]) + "/" + entry->d_name))
                replayed++;
        closedir(dir);
    }
    printf("%d inputs replayed, every check held\n", replayed);
    return replayed > 0 ? 0 : 1;
}

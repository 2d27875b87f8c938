/* shared_user PICTURE: the picture's size through the shared library, and
   a missing file refused. Exit status 0 when both hold. */
#include <stdio.h>

int picshared_probe(const char *path, int *width, int *height, int *grey);

int main(int argc, char **argv)
{
    int w = 0, h = 0, g = 0;

    if (argc != 2 || picshared_probe(argv[1], &w, &h, &g) != 0 || w <= 0 || h <= 0)
        return 1;
    if (picshared_probe("no such picture", &w, &h, &g) == 0)
        return 1;
    printf("%dx%d, first pixel grey %d\n", w, h, g);
    return 0;
}

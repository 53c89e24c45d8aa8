/* Usage: round_lookup LIBKQ6082 OTHER_MODULE. Exits 0 when a lookup of
 * "round" in libkq6082 gives its half-up rounding while a module loaded
 * afterwards into the same process keeps the C library's round. */
#include <dlfcn.h>
#include <stdio.h>

typedef double (*unary)(double);

static int expect(const char *what, double got, double want) {
    printf("%s: %g (want %g)\n", what, got, want);
    return got == want ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s LIBKQ6082 OTHER_MODULE\n", argv[0]);
        return 2;
    }
    /* RTLD_GLOBAL: the library's exports are in the global scope, where an
     * unversioned export would take over the module's round. */
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
    if (library == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    unary library_round = (unary)dlsym(library, "round");
    if (library_round == NULL) {
        fprintf(stderr, "round not found: %s\n", dlerror());
        return 1;
    }
    void *module = dlopen(argv[2], RTLD_NOW | RTLD_GLOBAL);
    if (module == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    unary module_round = (unary)dlsym(module, "libm_round_user");
    if (module_round == NULL) return 2;

    int failures = 0;
    failures += expect("library round(-2.5)", library_round(-2.5), -2.0);
    failures += expect("library round(2.5)", library_round(2.5), 3.0);
    failures += expect("library round(-2.6)", library_round(-2.6), -3.0);
    failures += expect("module round(-2.5)", module_round(-2.5), -3.0);
    failures += expect("module round(2.5)", module_round(2.5), 3.0);
    return failures == 0 ? 0 : 1;
}

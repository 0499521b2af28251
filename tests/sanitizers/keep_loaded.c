/* For the ASan runs only (scripts/sanitize preloads it): dlclose keeps the
 * library loaded. A library unloaded at exit, as Mesa's GL driver is under
 * Xvfb, takes its globals with it, and what only they pointed at then reads
 * as leaked memory that no one can name. */
int dlclose(void *handle) {
    (void)handle;
    return 0;
}

/* The smallest macOS program: the Mach-O fixtures of the pack tool's tests. */
int main(void) { return 0; }

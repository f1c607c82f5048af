// Carries known .version, .branch and .timestamp sections for the version function tests.
int main() {
    return 0;
}

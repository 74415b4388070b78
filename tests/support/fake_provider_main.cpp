// Placeholder entry; the fake provider program is built on the fake HTTP server fixture.
int main() { return 0; }

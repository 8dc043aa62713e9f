// Linked with every object of one library and nothing above it: a call from
// that library up the layers has no definition here and fails to link.
int main() { return 0; }

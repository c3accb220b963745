// skmd: keeps the appliance registered with the remote support server and carries out its
// commands. No options; it detaches and runs until killed.
int skmd_main();

int main() { return skmd_main(); }

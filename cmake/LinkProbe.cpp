// The program of a link probe (see perovex_link_probes): it does nothing; what matters is that it
// links with the whole of one library and only what that library declares.
int main() {
    return 0;
}

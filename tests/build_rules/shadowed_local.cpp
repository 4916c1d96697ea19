// A local that hides another of the same name: the project's warnings make
// it an error.
int planted_shadowed(int n)
{
    int total = 0;
    for (int i = 0; i < n; i++) {
        int total = i * 2;
        n += total;
    }
    return total + n;
}

// The program of a floor's link check: it does nothing; linking it is the check.
int main() {
  return 0;
}

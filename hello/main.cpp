/*
 * Prints hello and a newline to standard output, then exits successfully.
 */
#include <iostream>

int main() {
  std::cout << "hello" << std::endl;
  return 0;
}

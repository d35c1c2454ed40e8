#include "src/main/entry.hpp"

int main(int argc, char** argv) {
  return burrow::run(argc, argv);
}

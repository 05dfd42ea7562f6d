"""Schema parser, validator and C++ emitters for the store's type declarations."""

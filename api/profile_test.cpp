// Tests of the profile library.

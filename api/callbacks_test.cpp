// Tests of callbacks and the eject rendezvous.

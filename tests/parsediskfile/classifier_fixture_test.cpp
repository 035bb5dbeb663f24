// The classifier's counters over the fixture volumes (filled in below).

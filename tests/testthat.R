library(testthat)
library(Zelkora)

test_check("Zelkora")

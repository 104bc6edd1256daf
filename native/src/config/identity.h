/* The program's identity, in plain preprocessor form so that the resource
   script of the Windows executable and the build's project version read the
   same values as the C++ code. The version's text and its numbers are kept
   together here; config/app_config.h checks that they agree. */
#pragma once

#define KELVRA_PRODUCT_NAME "Kelvra"
#define KELVRA_VERSION "0.17.0"
/* The version as the four numbers of a Windows version resource. */
#define KELVRA_VERSION_NUMBERS 0, 17, 0, 0
#define KELVRA_IDENTIFIER "com.kelvra.launcher"
#define KELVRA_PUBLISHER "Kelvra Studio"
#define KELVRA_DESCRIPTION "Kelvra, the one launcher for every app of the suite"

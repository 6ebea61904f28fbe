add_library(lumograb_warnings INTERFACE)
target_compile_options(lumograb_warnings INTERFACE -Wall -Wextra -Werror)

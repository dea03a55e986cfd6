# Compiles the Windows-only sources with the MinGW-w64 cross compiler so that they cannot rot.
# They include only standard headers, their own platform header and <windows.h>.
set(NODEWARD_WINDOWS_SOURCES
    ${PROJECT_SOURCE_DIR}/src/platform/os_windows.cpp)
foreach(extra service/host_windows.cpp service/ping_windows.cpp config/replace_file_windows.cpp)
    if(EXISTS ${PROJECT_SOURCE_DIR}/src/${extra})
        list(APPEND NODEWARD_WINDOWS_SOURCES ${PROJECT_SOURCE_DIR}/src/${extra})
    endif()
endforeach()

find_program(MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
set(windows_check_commands)
foreach(source ${NODEWARD_WINDOWS_SOURCES})
    list(APPEND windows_check_commands
        COMMAND ${MINGW_CXX} -std=c++20 -Wall -Wextra -Werror -I${PROJECT_SOURCE_DIR}/src
                -c ${source} -o ${CMAKE_BINARY_DIR}/windows_check.o)
endforeach()
add_custom_target(windows_check ${windows_check_commands}
    COMMENT "Compiling the Windows-only sources with MinGW-w64" VERBATIM)

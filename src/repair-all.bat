@echo off
rem repair-all.bat: runs content-repair.exe, which lies beside this file, in
rem a tree of folders: in its top folder and in every folder below it that
rem holds a file named Content.vrax, naming each such folder before the
rem tool's line. The trees are the folders dropped on it in Explorer or named
rem on its command line, in turn (a Content.vrax file given stands for its
rem folder); without any, the current folder's tree: run it from a command
rem prompt in the top folder, or double-click it where it lies in that folder
rem beside the tool. At the end it counts the folders and those where the
rem tool failed, waits for a key, and exits with 1 when the tool failed
rem anywhere or a name given was no folder, else with 0.
rem
rem No folder name can run a command or send the tool anywhere else. The walk
rem goes from folder to folder by relative names, and a name reaches a
rem command only through the FOR variable of a loop that is not nested in
rem another, which cmd expands after it has read the line: never through an
rem environment variable (which Wine's cmd reads again after expanding it)
rem nor as an argument of CALL (which cmd parses again). Delayed expansion
rem stays off, so "!" is an ordinary character. Folders that are links or
rem junctions are not entered, so the walk stays in the tree and ends.
rem Hidden and system folders are skipped, as FOR /D skips them. "&&" and
rem "||" are not used: Wine's cmd does not honour them after its own
rem commands.
rem
rem The names given come in through %~1 only, always between quotes, and
rem from there into a FOR variable: %* and an unquoted %1 would be read as
rem part of the line, where an "&" that a name holds ends the command. (Cmd
rem splits arguments at spaces and at ; , = outside quotes, and Explorer
rem quotes a dropped name only when it holds a space: such a name arrives in
rem pieces, each named and counted on its own. A name cannot hold a quote.)
rem Explorer starts it as: cmd /c ""<this file>" <names>", and cmd goes on
rem with whatever follows an unquoted "&" in a name once this file ends with
rem EXIT /B. So when names were given it ends with EXIT, which ends that cmd
rem too: typed with names at a prompt, it closes the prompt's window.
setlocal EnableExtensions DisableDelayedExpansion
set "given="
if not "%~1"=="" set "given=yes"
set "tool=%~dp0content-repair.exe"
if exist "%tool%" goto start
echo repair-all.bat: content-repair.exe is not beside it
set /a code=1
goto end

:start
set /a found=0
set /a failed=0
if defined given goto nextGiven
rem Without names: the current folder's tree, unless that folder is the
rem Windows folder or lies in it, where cmd starts a batch file run as
rem administrator (System32) or double-clicked in a network folder (cmd has
rem no network folder as its current one). Then the tree of the folder this
rem file lies in, which is where it was double-clicked; refused when that
rem lies in the Windows folder too.
call :noteWindowsFolder
if not defined inWindows call :repairTree
if not defined inWindows goto summary
pushd "%~dp0"
if errorlevel 1 goto refuseWindowsFolder
call :noteWindowsFolder
if defined inWindows goto refuseWindowsFolder
call :repairTree
popd
goto summary

:refuseWindowsFolder
echo repair-all.bat: it will not walk the Windows folder; drop the folder to repair on it
set /a code=1
goto end

rem The name given first, then the next, SHIFT by SHIFT. A name that is a
rem folder (its attributes start with d) is walked; a Content.vrax file
rem stands for its folder.
:nextGiven
if "%~1"=="" goto summary
for %%g in ("%~1") do (
    set "attributes=%%~ag"
    call :noteFolder
    if defined folder (
        pushd "%%~g"
        if not errorlevel 1 (
            call :repairTree
            popd
        )
    )
    if not defined folder if defined attributes if /i "%%~nxg"=="Content.vrax" (
        pushd "%%~dpg"
        if not errorlevel 1 (
            call :repairTree
            popd
        )
    )
    if not defined folder if not defined attributes (
        echo %%~fg: no such folder or file
        set /a failed+=1
    )
    if not defined folder if defined attributes if /i not "%%~nxg"=="Content.vrax" (
        echo %%~fg: neither a folder nor a Content.vrax file
        set /a failed+=1
    )
)
shift
goto nextGiven

:summary
echo Folders with Content.vrax: %found%, failed: %failed%
pause
set /a code=0
if %failed% gtr 0 set /a code=1

:end
if defined given exit %code%
exit /b %code%

rem Sets inWindows when the current folder is the Windows folder or lies in
rem it, comparing it and each folder above it (CD .. stops at the root;
rem MAX_PATH allows fewer levels than this) with SystemRoot.
:noteWindowsFolder
set "inWindows="
pushd .
for /l %%i in (1,1,130) do (
    for %%c in (.) do if /i "%%~fc"=="%SystemRoot%" set "inWindows=yes"
    cd ..
)
popd
exit /b

rem Attributes start with d for a folder, and are empty where nothing is.
:noteFolder
set "folder="
if "%attributes:~0,1%"=="d" set "folder=yes"
exit /b

rem The tree of the current folder. A folder is entered only when it is no
rem link and neither hidden nor system, and left again only when PUSHD
rem entered it (PUSHD sets ERRORLEVEL to 0 or 1). IF DEFINED is read as it
rem runs, so the block sees the flag that :noteSkipped has just set.
:repairTree
if exist Content.vrax call :repairHere
for /d %%d in (*) do (
    set "attributes=%%~ad"
    call :noteSkipped
    if not defined skipped (
        pushd "%%d"
        if not errorlevel 1 (
            call :repairTree
            popd
        )
    )
)
exit /b

rem A link or a junction to a folder has the attribute l, a hidden folder h
rem and a system folder s. Windows' FOR /D lists no hidden or system folder
rem already; Wine's does.
:noteSkipped
set "skipped="
if not "%attributes:l=%"=="%attributes%" set "skipped=yes"
if not "%attributes:h=%"=="%attributes%" set "skipped=yes"
if not "%attributes:s=%"=="%attributes%" set "skipped=yes"
exit /b

:repairHere
set /a found+=1
for %%f in (.) do echo %%~ff
"%tool%"
if errorlevel 1 set /a failed+=1
exit /b
